/* A stand-in for the closed movra_hand native hand library, so the adapter's
 * loading, conversion, retargeting and calibration can be tested against a
 * real shared library loaded with dlopen. Test support only: never installed
 * or shipped.
 *
 * It is written in C on purpose: glibc never unloads a library that holds C++
 * unique symbols or thread-local destructors, and the tests watch it unload.
 *
 * Behaviour comes from "mh_stub.conf" beside the library file (found with
 * dladdr, so two copies in two folders are two independent libraries), one
 * `key=value` per line, '#' starting a comment line. In values, `\\`, `\n`
 * and `\xNN` are escapes and the whole value `@null` stands for a null text.
 * Keys (the last one given wins):
 *   abi_major, abi_minor                 reported version (2, 0)
 *   retargeting_manifest, calibration_manifest   the manifest texts
 *   sdk_create, sdk_create_engine, engine_create, sdk_create_calibrator
 *                                        ok | fail | null | fail_handle, with
 *                                        <key>.status (4; 0 for null)
 *   error_text[.global|.sdk|.engine|.calibrator]  replaces every last error
 *   status_text[.<status>]               replaces mh_status_message
 *   joint_count, joint_name.<i>          joint faults
 *   node_count, node_name.<i>            skeleton node faults
 *   engine_step=fail                     every mh_engine_step fails (status 4)
 *   fit=fail, yaml=fail|null|empty|invalid
 *   fit_needs=<stage>:<n>                the fit fails (status 5) while that stage
 *                                        has fewer than n frames
 *   result_struct_size, result_abi_version, result_nan=raw_scale|scale|palm_offset_local
 *   delay_ms.<function>                  sleeps on entry
 * Per-frame faults ride in the data instead. A glove_id ending in
 * `#mhstub:<directive>,...` steers mh_engine_step: fail, status3=<n> (the
 * joint list becomes n long and the step asks for it), always3, count=<n>,
 * side=<v>, inf=<joint>, and the next pose query: pose_fail, pose_count=<n>,
 * pose_side=<v>, pose_ts=<added seconds>, pose_wrist=<z>, pose_zero=<node>,
 * pose_nan=<node>. A stage id containing `#mhstub:fail` fails add_frame.
 *
 * The hand: resources/hands/<name>.hand holds "reference_length <metres>" and
 * "joint <name> <kind> <args>" lines: flex <finger> (atan2(R21, R22) of the
 * local tip), abduct <finger> (atan2(R10, R00)), reach <finger> (distance of
 * the local tip), world <finger> <axis> (world tip position), each times the
 * calibrated scale and the bone file's "gain:", and probe <field> (timestamp,
 * side, local_mask, world_mask, glove_id_len, root.<k>, local.<finger>.<k>,
 * world.<finger>.<k>, k 0-2 position and 3-11 matrix), one raw input value.
 * A line "sides <right> <left>" replaces the "r_" and "l_" the engine puts
 * before the file's names. An engine starts on the right side's names; the
 * first step with side 1 switches to the left side's and returns status 3.
 *
 * MH_STUB_TRACE names a file that gets one line per entry and exit of every
 * function ("<sequence> <ns> <thread> enter|exit <function>"), plus "load"
 * and "unload live=<objects still alive>". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The entry points at the end carry this, so they stay exported even in a build that hides symbols
   by default. The other functions are static and cannot clash with names in the host program. */
#define MH_ABI_EXPORT __attribute__((visibility("default")))
#include "algorithm-adapter-hand/native/mh_abi.h"

/* Which entry points this variant exports (see CMakeLists.txt). */
#ifndef MH_STUB_POSE
#define MH_STUB_POSE 3 /* 3: all pose symbols, 2: node count and name, 0: none */
#endif
#ifndef MH_STUB_HAS_RESULT_YAML
/* With 0 the function and its export are left out altogether, so a lookup with dlsym finds no such
   symbol, which differs from a function that fails. */
#define MH_STUB_HAS_RESULT_YAML 1
#endif
#ifndef MH_STUB_HAS_JOINT_COUNT
#define MH_STUB_HAS_JOINT_COUNT 1
#endif

/* The wrist, four thumb nodes and five for each of the other four fingers: 1 + 4 + 4 * 5 = 25. The
   names, the stored pose and the tip arithmetic in record_pose all depend on this layout. */
#define NODE_COUNT 25
/* A failure status of the library's own beyond the ones the interface names. */
#define STUB_STATUS_STAGE_SHORT ((MhStatus)5)
/* Bounds what a joint_count setting or a status3 directive can make make_names allocate; a larger
   number is cut to this. */
#define MAX_JOINTS 8192

/* The order is the node index of the pose. Tips sit at 4, 9, 14, 19 and 24, which record_pose
   relies on. The attribute is there because a variant without pose symbols compiles out node_name,
   the one user of this table. */
__attribute__((unused)) static const char* const kNodeNames[NODE_COUNT] = {"wrist",
                                                                           "thumb_metacarpal",
                                                                           "thumb_proximal",
                                                                           "thumb_distal",
                                                                           "thumb_tip",
                                                                           "index_metacarpal",
                                                                           "index_proximal",
                                                                           "index_intermediate",
                                                                           "index_distal",
                                                                           "index_tip",
                                                                           "middle_metacarpal",
                                                                           "middle_proximal",
                                                                           "middle_intermediate",
                                                                           "middle_distal",
                                                                           "middle_tip",
                                                                           "ring_metacarpal",
                                                                           "ring_proximal",
                                                                           "ring_intermediate",
                                                                           "ring_distal",
                                                                           "ring_tip",
                                                                           "little_metacarpal",
                                                                           "little_proximal",
                                                                           "little_intermediate",
                                                                           "little_distal",
                                                                           "little_tip"};
/* The position is the index into the fingertip arrays of MhStepInput; calibrator_add_frame counts
   on 2 being the middle finger. Hand files must say "pinky", although the skeleton nodes above say
   "little". */
static const char* const kFingers[MH_FINGER_COUNT] = {"thumb", "index", "middle", "ring", "pinky"};

/* ---- configuration ---------------------------------------------------- */

typedef struct {
  /* Both texts are heap copies owned by the entry and freed in stub_unload. */
  char* key;
  char* value; /* NULL for @null */
  /* Length after unescaping, without the final zero. It lets set_error copy a value whole even
     when a \x00 escape put a zero byte inside it. */
  size_t value_len;
} ConfEntry;

/* Filled once by load_conf while the library loads and not written again until unload, so the
   functions below read it without a lock. Texts handed out from it stay valid until unload. */
static ConfEntry* g_conf;
static size_t g_conf_len;
/* The library's own folder, without the file name. It is also the detail of the "load" trace line,
   which tells two copies of the library apart. */
static char g_conf_dir[4096];

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Returns a heap copy for the caller to free. An escape never grows, so the input's length plus
   one is enough. Unknown or incomplete escapes are kept as written, backslash included. For
   example, the seven characters a\x41\n become "aA" and a newline, with a length of 3. */
static char* unescape(const char* text, size_t* out_len) {
  size_t n = strlen(text);
  char* out = malloc(n + 1);
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\\' && i + 1 < n) {
      char c = text[i + 1];
      if (c == '\\') {
        out[o++] = '\\';
        ++i;
        continue;
      }
      if (c == 'n') {
        out[o++] = '\n';
        ++i;
        continue;
      }
      /* The bound makes sure that both digits lie inside the text. 41 gives 4 * 16 + 1 = 65, and
         the loop's own increment then steps past the last digit; a cut-off \x4 is copied
         literally. */
      if (c == 'x' && i + 3 < n && hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
        out[o++] = (char)(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
        i += 3;
        continue;
      }
    }
    out[o++] = text[i];
  }
  out[o] = '\0';
  *out_len = o;
  return out;
}

static void load_conf(void) {
  Dl_info info;
  memset(&info, 0, sizeof info);
  /* The address of one of this library's own variables makes dladdr name this library's file and
     not the program that loaded it. */
  if (!dladdr((void*)&g_conf_len, &info) || !info.dli_fname) return;
  snprintf(g_conf_dir, sizeof g_conf_dir, "%s", info.dli_fname);
  char* slash = strrchr(g_conf_dir, '/');
  if (slash) {
    *slash = '\0';
  } else {
    /* Without a slash the file name gives no folder, so the current directory is used. */
    snprintf(g_conf_dir, sizeof g_conf_dir, ".");
  }
  char path[4200];
  snprintf(path, sizeof path, "%s/mh_stub.conf", g_conf_dir);
  FILE* f = fopen(path, "r");
  /* No file leaves the table empty, and each lookup then gives its default. */
  if (!f) return;
  char* line = NULL;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&line, &cap, f)) >= 0) {
    while (got > 0 && (line[got - 1] == '\n' || line[got - 1] == '\r')) line[--got] = '\0';
    /* A comment needs its '#' in the first column; after a space the line is read as a setting. */
    if (got == 0 || line[0] == '#') continue;
    /* Splits at the first '=', so a value may hold more of them, as YAML or JSON texts can. */
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    /* A failed realloc leaves the old array valid, so loading stops and keeps the entries read so
       far. */
    ConfEntry* grown = realloc(g_conf, (g_conf_len + 1) * sizeof *g_conf);
    if (!grown) break;
    g_conf = grown;
    ConfEntry* e = &g_conf[g_conf_len++];
    /* getline reuses its buffer for the next line, so the key has to be copied; unescape makes the
       copy of the value. */
    e->key = strdup(line);
    /* Compared before unescaping, so the value \x40null still gives the five characters "@null" as
       a text. */
    if (strcmp(eq + 1, "@null") == 0) {
      e->value = NULL;
      e->value_len = 0;
    } else {
      e->value = unescape(eq + 1, &e->value_len);
    }
  }
  free(line);
  fclose(f);
}

/* The last entry for `key` wins; NULL when absent. */
static const ConfEntry* conf_find(const char* key) {
  /* Searches from the end so that the last setting wins. Counting i down to 1 and using i - 1
     keeps the unsigned index from wrapping on an empty table. */
  for (size_t i = g_conf_len; i > 0; --i) {
    if (strcmp(g_conf[i - 1].key, key) == 0) return &g_conf[i - 1];
  }
  return NULL;
}

/* A key set to @null gives NULL and not the fallback, which is how a test makes a manifest
   function return a null text. Callers that need a text must check for it, as fit_needs does. */
static const char* conf_text(const char* key, const char* fallback) {
  const ConfEntry* e = conf_find(key);
  return e ? e->value : fallback;
}

/* A null value counts as absent here. A value that is no number reads as 0, as strtod defines, and
   not as the fallback. */
static double conf_number(const char* key, double fallback) {
  const ConfEntry* e = conf_find(key);
  return (e && e->value) ? strtod(e->value, NULL) : fallback;
}

/* "<stage>:<n>", or "" without it. */
static const char* fit_needs(void) {
  const char* text = conf_text("fit_needs", "");
  return text ? text : "";
}

/* An absent key or a null value equals nothing, so the faults tested through this are off by
   default. */
static int conf_is(const char* key, const char* value) {
  const ConfEntry* e = conf_find(key);
  return e && e->value && strcmp(e->value, value) == 0;
}

/* ---- trace and delays -------------------------------------------------- */

static FILE* g_trace;
/* Taken before the line is written, so lines of two threads can stand in the file in another order
   than their numbers; sorting by number gives the order in which they were taken. */
static atomic_ulong g_sequence;
static atomic_ulong g_thread_numbers;
/* 0 means not numbered yet. Threads get small numbers from 1 in the order of their first trace
   line, which are easier to compare in a test than system thread ids. */
static _Thread_local unsigned long t_thread_number;
/* Counts SDKs, engines and calibrators together: up when a handle is made, down in its destroy
   function. The "unload" trace line reports what is left. */
static atomic_long g_live_objects;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static unsigned long thread_number(void) {
  if (t_thread_number == 0) t_thread_number = atomic_fetch_add(&g_thread_numbers, 1) + 1;
  return t_thread_number;
}

static void trace_line(const char* what, const char* detail) {
  if (!g_trace) return;
  unsigned long seq = atomic_fetch_add(&g_sequence, 1) + 1;
  /* One call per line, since stdio locks the stream for the length of a call and so keeps lines of
     different threads whole. The flush makes the line readable while the library is still loaded,
     and keeps it if the process dies. */
  fprintf(g_trace, "%lu %lld %lu %s %s\n", seq, now_ns(), thread_number(), what, detail);
  fflush(g_trace);
}

/* Runs at the start of each exported function. The "enter" line is written before the sleep, so
   the trace shows the function as entered for the whole delay and overlapping calls become
   visible. */
static void enter(const char* function) {
  trace_line("enter", function);
  char key[128];
  snprintf(key, sizeof key, "delay_ms.%s", function);
  double ms = conf_number(key, 0);
  if (ms > 0) {
    /* Splits into seconds and nanoseconds: 2500 ms gives 2 s and 500 * 1000000 ns. A fraction of a
       millisecond is dropped. */
    struct timespec ts = {(time_t)(ms / 1000), (long)fmod(ms, 1000.0) * 1000000L};
    /* nanosleep writes the time left back into ts when a signal interrupts it, so the loop sleeps
       just the rest. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
}

static void leave(const char* function) { trace_line("exit", function); }

/* ---- last errors -------------------------------------------------------
 * Every failure allocates a fresh text and frees the previous one, so a
 * caller that keeps a pointer past the next failure reads freed memory,
 * which the sanitizers catch. */

typedef struct ErrorSlot {
  /* Owned by the slot and replaced by set_error. NULL before the thread's first failure, or when
     the configured override is @null. */
  char* text;
  struct ErrorSlot* next;
} ErrorSlot;

static _Thread_local ErrorSlot* t_global_error;
static ErrorSlot* g_slots; /* every thread's slot, freed at unload */
/* A spin lock that guards the list head while a new slot is linked in; the texts need none, as
   each thread writes its own slot. */
static atomic_flag g_slots_lock = ATOMIC_FLAG_INIT;

/* Makes the calling thread's slot on first use, which may be a mere mh_last_error call. Linking it
   into g_slots lets stub_unload free it without a thread-local destructor, which would keep the
   library from unloading. */
static ErrorSlot* global_error_slot(void) {
  if (!t_global_error) {
    ErrorSlot* slot = calloc(1, sizeof *slot);
    while (atomic_flag_test_and_set(&g_slots_lock)) {
    }
    slot->next = g_slots;
    g_slots = slot;
    atomic_flag_clear(&g_slots_lock);
    t_global_error = slot;
  }
  return t_global_error;
}

/* Replaces *where with a new text: the configured override of `kind` when
 * there is one (possibly null, empty or not UTF-8), else the formatted one. */
static void set_error(char** where, const char* kind, const char* format, ...) {
  char key[64];
  snprintf(key, sizeof key, "error_text.%s", kind);
  /* The specific key, such as error_text.sdk, goes before the general error_text. Once an override
     is found the format and its arguments are not used. */
  const ConfEntry* override = conf_find(key);
  if (!override) override = conf_find("error_text");
  char* fresh = NULL;
  if (override) {
    if (override->value) {
      fresh = malloc(override->value_len + 1);
      /* The extra byte is the final zero that unescape stored behind the value. */
      memcpy(fresh, override->value, override->value_len + 1);
    }
  } else {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    fresh = strdup(buffer);
  }
  /* The new text is allocated while the old one still exists, so the two have different addresses.
     A caller that kept the old pointer therefore holds freed memory and not, by chance, the new
     text. */
  char* old = *where;
  *where = fresh;
  free(old);
}

/* For failures without an object to hold the text: creating an SDK, or an engine straight from a
   calibration. Calls on an SDK, engine or calibrator store theirs in that object instead. */
#define GLOBAL_ERROR(...) set_error(&global_error_slot()->text, "global", __VA_ARGS__)

/* ---- views and records -------------------------------------------------- */

static char* view_text(MhStringView view) {
  /* A view has a length and no promised final zero, so file names and string functions need this
     copy, which the caller frees. An empty view may have a null pointer, hence the test before
     memcpy. */
  char* out = malloc(view.len + 1);
  if (view.len) memcpy(out, view.data, view.len);
  out[view.len] = '\0';
  return out;
}

/* Returns the whole file as a zero-terminated text that the caller frees, or NULL when it cannot
   be opened; callers then put errno into their message. */
static char* read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, len = 0;
  char* out = malloc(cap);
  size_t got;
  while ((got = fread(out + len, 1, cap - len - 1, f)) > 0) {
    len += got;
    /* Keeps room for at least one more byte and the final zero. With a full buffer fread would be
       asked for 0 bytes, return 0 and look like the end of the file. The first pass reads up to
       4095 bytes; if it gets them all, the buffer doubles to 8192. */
    if (cap - len < 2) {
      cap *= 2;
      out = realloc(out, cap);
    }
  }
  fclose(f);
  out[len] = '\0';
  return out;
}

/* Checks a record header; fills `message` when it is wrong. */
static int header_ok(uint32_t size, uint32_t version, uint32_t expected, const char* record, char* message,
                     size_t message_len) {
  /* The size must match exactly: a larger record is refused like a smaller one, so a caller built
     against another layout is noticed at once. */
  if (size != expected) {
    snprintf(message, message_len, "%s struct_size %u, expected %u", record, size, expected);
    return 0;
  }
  if (version != MH_ABI_VERSION) {
    snprintf(message, message_len, "%s abi_version %u, expected %u", record, version, MH_ABI_VERSION);
    return 0;
  }
  return 1;
}

/* ---- hand definitions --------------------------------------------------- */

enum JointKind { JOINT_FLEX, JOINT_ABDUCT, JOINT_REACH, JOINT_WORLD, JOINT_PROBE };
/* The first five values must keep the order of the names in parse_joint's table, because the index
   found there is stored as the probe. */
enum ProbeField {
  PROBE_TIMESTAMP,
  PROBE_SIDE,
  PROBE_LOCAL_MASK,
  PROBE_WORLD_MASK,
  PROBE_GLOVE_ID_LEN,
  PROBE_ROOT,
  PROBE_LOCAL,
  PROBE_WORLD
};

typedef struct {
  /* The name as the hand file gives it; make_names puts the side's prefix before it. */
  char name[96];
  char line[192]; /* the definition as written, kept for the calibration YAML */
  int kind;
  int finger;
  int index; /* world axis, or the probe's component 0..11 */
  /* A ProbeField, read when kind is JOINT_PROBE and 0 otherwise. */
  int probe;
} JointDef;

/* Owns the joints array. A Hand is moved and not shared: engine_new takes the array over and
   clears the source, and hand_free releases it. */
typedef struct {
  char name[128];
  /* In metres. calibrator_fit divides the mean middle fingertip distance by it. */
  double reference_length;
  char sides[2][16]; /* what goes before the names of each side; "" for "r_" and "l_" */
  JointDef* joints;
  size_t count;
} Hand;

/* Gives the index into the fingertip arrays, or -1 for an unknown name. Callers must test for -1
   before they store a joint, as joint_value indexes without a check. */
static int finger_slot(const char* name) {
  for (int i = 0; i < MH_FINGER_COUNT; ++i) {
    if (strcmp(kFingers[i], name) == 0) return i;
  }
  return -1;
}

/* Parses "<name> <kind> <args>"; 0 when malformed. */
static int parse_joint(const char* line, JointDef* out) {
  char name[96], kind[32], a[64], b[32];
  /* Clearing matters for root and simple probes, which name no finger: joint_value takes the
     address of the finger's pose before it looks at the kind, so finger has to be a valid index,
     here 0. */
  memset(out, 0, sizeof *out);
  int got = sscanf(line, "%95s %31s %63s %31s", name, kind, a, b);
  /* Name, kind and one argument are the least that makes sense; the fourth word counts for "world"
     alone. */
  if (got < 3) return 0;
  snprintf(out->name, sizeof out->name, "%s", name);
  snprintf(out->line, sizeof out->line, "%s", line);
  if (strcmp(kind, "probe") == 0) {
    out->kind = JOINT_PROBE;
    static const char* const simple[] = {"timestamp", "side", "local_mask", "world_mask", "glove_id_len"};
    for (int i = 0; i < 5; ++i) {
      if (strcmp(a, simple[i]) == 0) {
        /* The table position is the ProbeField value, so "local_mask" at 2 becomes
           PROBE_LOCAL_MASK. */
        out->probe = i;
        return 1;
      }
    }
    char area[16], finger[16];
    int k;
    /* Component 0 to 2 is the position and 3 to 11 the matrix, so "root.7" reads rotation[4]. The
       range test here is what keeps component() inside its arrays. */
    if (sscanf(a, "root.%d", &k) == 1) {
      out->probe = PROBE_ROOT;
      out->index = k;
      return k >= 0 && k < 12;
    }
    /* "local.index.2" gives the local pose, finger 1 and component 2, which is the z of the index
       tip. An unknown area or finger leaves -1, and the return below refuses it. */
    if (sscanf(a, "%15[a-z].%15[a-z].%d", area, finger, &k) == 3) {
      out->probe = strcmp(area, "local") == 0 ? PROBE_LOCAL : strcmp(area, "world") == 0 ? PROBE_WORLD : -1;
      out->finger = finger_slot(finger);
      out->index = k;
      return out->probe >= 0 && out->finger >= 0 && k >= 0 && k < 12;
    }
    return 0;
  }
  out->finger = finger_slot(a);
  if (out->finger < 0) return 0;
  if (strcmp(kind, "flex") == 0) {
    out->kind = JOINT_FLEX;
  } else if (strcmp(kind, "abduct") == 0) {
    out->kind = JOINT_ABDUCT;
  } else if (strcmp(kind, "reach") == 0) {
    out->kind = JOINT_REACH;
  } else if (strcmp(kind, "world") == 0) {
    out->kind = JOINT_WORLD;
    /* The axis is required here, and b was not filled when sscanf found three words. */
    if (got < 4) return 0;
    out->index = atoi(b);
    return out->index >= 0 && out->index < 3;
  } else {
    return 0;
  }
  return 1;
}

/* Clears the struct after freeing, so a second call finds a NULL array and a count of 0. */
static void hand_free(Hand* hand) {
  free(hand->joints);
  memset(hand, 0, sizeof *hand);
}

/* Appends one definition, or leaves the hand as it was and returns 0. Both the hand file parser
   and the calibration reader in engine_create use it, so the two accept the same joint syntax. */
static int hand_add(Hand* hand, const char* line) {
  JointDef def;
  if (!parse_joint(line, &def)) return 0;
  JointDef* grown = realloc(hand->joints, (hand->count + 1) * sizeof *grown);
  if (!grown) return 0;
  hand->joints = grown;
  hand->joints[hand->count++] = def;
  return 1;
}

/* A ".hand" file: "reference_length <m>" and "joint <name> <kind> <args>". */
static int hand_parse(const char* text, Hand* hand, char* message, size_t message_len) {
  /* Used when the file has no reference_length line. The rest of the hand must be cleared by the
     caller, as load_hand does, since joints are appended to what is there. */
  hand->reference_length = 0.08;
  const char* p = text;
  int line_no = 0;
  while (*p) {
    const char* end = strchr(p, '\n');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    char line[256];
    /* Works on a copy without its newline, because the text is const here and the scanning
       functions below need the line to end. */
    snprintf(line, sizeof line, "%.*s", (int)(len < 255 ? len : 255), p);
    ++line_no;
    if (line[0] && line[0] != '#') {
      if (strncmp(line, "reference_length ", 17) == 0) {
        hand->reference_length = strtod(line + 17, NULL);
      } else if (strncmp(line, "sides ", 6) == 0) {
        if (sscanf(line + 6, "%15s %15s", hand->sides[0], hand->sides[1]) != 2) {
          snprintf(message, message_len, "hand definition line %d is malformed", line_no);
          return 0;
        }
      } else if (strncmp(line, "joint ", 6) != 0 || !hand_add(hand, line + 6)) {
        /* Reached by an unknown keyword as well as by a joint line that parse_joint refused.
           Joints read before it stay in the hand; load_hand frees them. */
        snprintf(message, message_len, "hand definition line %d is malformed", line_no);
        return 0;
      }
    }
    /* A last line without a newline moves p to the final zero, which ends the loop. */
    p = end ? end + 1 : p + len;
  }
  return 1;
}

/* "gain: <number>" of a bone configuration file; 1 without the line. */
static int read_gain(MhStringView bone, double* gain, char* message, size_t message_len) {
  *gain = 1.0;
  /* No bone file is a valid choice and leaves the gain at 1. A file that is named but cannot be
     read is an error. */
  if (bone.len == 0) return 1;
  char* path = view_text(bone);
  char* text = read_file(path);
  if (!text) {
    snprintf(message, message_len, "bone configuration %s cannot be read: %s", path, strerror(errno));
    free(path);
    return 0;
  }
  free(path);
  for (char* line = text; line && *line;) {
    /* The key has to start its line, so an indented one is skipped, and the last one wins. strtod
       stops at the line's end by itself, so the text need not be cut. */
    if (strncmp(line, "gain:", 5) == 0) *gain = strtod(line + 5, NULL);
    line = strchr(line, '\n');
    if (line) ++line;
  }
  free(text);
  return 1;
}

/* ---- the SDK ------------------------------------------------------------ */

struct MhSdk {
  /* A copy, so the caller's parameters need not outlive mh_sdk_create. */
  char* resource_root;
  /* Holds failures of the SDK's own functions, creating an engine or a calibrator; NULL until the
     first one. */
  char* last_error;
};

/* What a create does: "ok" (default), "fail" (status, no handle), "null"
 * (status, default 0, no handle) or "fail_handle" (status with a handle). */
typedef enum { OUTCOME_OK, OUTCOME_FAIL, OUTCOME_NULL, OUTCOME_FAIL_HANDLE } Outcome;

/* Turns the setting for one create function into an outcome and the status to return with it. With
   sdk_create=fail and sdk_create.status=7 the result is OUTCOME_FAIL and 7. Without a setting the
   outcome is OK, and callers then ignore the status. */
static Outcome outcome_of(const char* create, MhStatus* status) {
  char key[96];
  snprintf(key, sizeof key, "%s.status", create);
  Outcome outcome = OUTCOME_OK;
  if (conf_is(create, "fail")) outcome = OUTCOME_FAIL;
  if (conf_is(create, "null")) outcome = OUTCOME_NULL;
  if (conf_is(create, "fail_handle")) outcome = OUTCOME_FAIL_HANDLE;
  *status = (MhStatus)conf_number(key, outcome == OUTCOME_NULL ? 0 : MH_STATUS_FAILURE);
  return outcome;
}

/* Arguments are checked before the configured outcome, so a requested failure cannot hide a wrong
   call. *out is written once the handle exists and stays as it was on the earlier returns. */
static MhStatus sdk_create(const MhSdkParams* params, MhSdk** out) {
  if (!params || !out) {
    GLOBAL_ERROR("mh_sdk_create needs params and an out handle");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  char message[256];
  if (!header_ok(params->struct_size, params->abi_version, sizeof(MhSdkParams), "MhSdkParams", message,
                 sizeof message)) {
    GLOBAL_ERROR("%s", message);
    return MH_STATUS_INVALID_ARGUMENT;
  }
  if (!params->resource_root || params->resource_root_len == 0) {
    GLOBAL_ERROR("mh_sdk_create needs a resource root");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  MhStatus status;
  Outcome outcome = outcome_of("sdk_create", &status);
  /* Both make no handle and differ in the default status: "null" reports 0 with *out untouched, so
     the caller sees a success that gave it nothing. */
  if (outcome == OUTCOME_FAIL || outcome == OUTCOME_NULL) {
    GLOBAL_ERROR("stub sdk creation failure requested");
    return status;
  }
  MhSdk* sdk = calloc(1, sizeof *sdk);
  MhStringView root = {params->resource_root, params->resource_root_len};
  sdk->resource_root = view_text(root);
  atomic_fetch_add(&g_live_objects, 1);
  *out = sdk;
  /* The handle is real and already counted as live. The caller has to destroy it despite the
     failure status, or the "unload" line shows it. */
  if (outcome == OUTCOME_FAIL_HANDLE) {
    GLOBAL_ERROR("stub sdk creation failure requested after the handle was made");
    return status;
  }
  return MH_STATUS_OK;
}

/* Engines and calibrators hold their own copies and no pointer back to the SDK, so they keep
   working after this. */
static void sdk_destroy(MhSdk* sdk) {
  if (!sdk) return;
  free(sdk->resource_root);
  free(sdk->last_error);
  free(sdk);
  atomic_fetch_sub(&g_live_objects, 1);
}

/* Root "/r" and resource "demo" read "/r/hands/demo.hand". On failure the hand owns nothing, so
   callers need not free it. */
static int load_hand(MhSdk* sdk, MhStringView resource, Hand* hand, char* message, size_t message_len) {
  char* name = view_text(resource);
  char path[8192];
  snprintf(path, sizeof path, "%s/hands/%s.hand", sdk->resource_root, name);
  memset(hand, 0, sizeof *hand);
  snprintf(hand->name, sizeof hand->name, "%s", name);
  free(name);
  char* text = read_file(path);
  if (!text) {
    snprintf(message, message_len, "hand resource %s cannot be read: %s", path, strerror(errno));
    return 0;
  }
  int ok = hand_parse(text, hand, message, message_len);
  free(text);
  /* Joints parsed before the malformed line are released here. */
  if (!ok) hand_free(hand);
  return ok;
}

/* ---- engines ------------------------------------------------------------ */

typedef struct {
  /* Faults for one step, read from its glove_id, and for the pose queries that follow it. Where 0
     is a meaningful value, -1 or INT32_MIN stands for "not given". */
  int fail;
  int status3; /* -1: none */
  int always3;
  long long count; /* -1: none */
  int side;        /* INT32_MIN: none */
  /* Compared with the engine's current names, so it needs the side's prefix, as in "r_thumb". */
  char inf[96];
  int pose_fail;
  long long pose_count;
  int pose_side;
  /* Added to the step's timestamp and not put in its place, so the default 0 changes nothing. */
  double pose_ts;
  double pose_wrist;
  int pose_zero;
  int pose_nan;
} Directives;

struct MhEngine {
  Hand hand;
  double scale;
  double gain;
  int side; /* the side whose names are current */
  /* Owned heap texts, replaced as a whole by make_names. An entry is NULL where the configuration
     sets that joint_name to @null. */
  char** names;
  /* The length of names. It can differ from hand.count through joint_count or a status3 directive,
     so the joints array needs its own bound. */
  uint64_t count;
  char* last_error;
  /* Set by the first successful step; until then a pose query answers "not ready". */
  int have_pose;
  double pose[NODE_COUNT * 7];
  double pose_timestamp;
  int pose_side;
  /* Kept from the last successful step, because the pose query has no glove_id of its own to carry
     directives. */
  Directives pose_faults;
};

/* Sets the "not given" values first, so a glove_id without the mark steers nothing.
   "g1#mhstub:side=0,pose_count=3" reports side 0 and a pose count of 3 and leaves the rest off. */
static void parse_directives(MhStringView text, Directives* d) {
  memset(d, 0, sizeof *d);
  d->status3 = -1;
  d->count = -1;
  d->side = INT32_MIN;
  d->pose_count = -1;
  d->pose_side = INT32_MIN;
  d->pose_zero = -1;
  d->pose_nan = -1;
  static const char kMark[] = "#mhstub:";
  /* A private copy, because strtok_r and the cut at '=' write into the text, and the view belongs
     to the caller. */
  char* all = view_text(text);
  char* at = strstr(all, kMark);
  if (at) {
    char* save = NULL;
    /* Starts right behind the mark; sizeof counts its final zero, hence the - 1. Unknown items
       match no line below and are ignored. */
    for (char* item = strtok_r(at + sizeof kMark - 1, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
      char* eq = strchr(item, '=');
      const char* value = eq ? eq + 1 : "";
      if (eq) *eq = '\0';
      if (strcmp(item, "fail") == 0) d->fail = 1;
      if (strcmp(item, "status3") == 0) d->status3 = atoi(value);
      if (strcmp(item, "always3") == 0) d->always3 = 1;
      if (strcmp(item, "count") == 0) d->count = atoll(value);
      if (strcmp(item, "side") == 0) d->side = atoi(value);
      if (strcmp(item, "inf") == 0) snprintf(d->inf, sizeof d->inf, "%s", value);
      if (strcmp(item, "pose_fail") == 0) d->pose_fail = 1;
      if (strcmp(item, "pose_count") == 0) d->pose_count = atoll(value);
      if (strcmp(item, "pose_side") == 0) d->pose_side = atoi(value);
      if (strcmp(item, "pose_ts") == 0) d->pose_ts = strtod(value, NULL);
      if (strcmp(item, "pose_wrist") == 0) d->pose_wrist = strtod(value, NULL);
      if (strcmp(item, "pose_zero") == 0) d->pose_zero = atoi(value);
      if (strcmp(item, "pose_nan") == 0) d->pose_nan = atoi(value);
    }
  }
  free(all);
}

static void free_names(MhEngine* e) {
  for (uint64_t i = 0; i < e->count; ++i) free(e->names[i]);
  free(e->names);
  e->names = NULL;
  e->count = 0;
}

/* Names of `side` (its prefix before the hand file's names), `count` of
 * them (the hand's when negative), with the configured overrides. */
static void make_names(MhEngine* e, int side, long long count) {
  /* Frees the texts that mh_engine_joint_name has handed out, so a caller must read the names
     again after a step that changed the list. */
  free_names(e);
  /* An explicit count goes before the joint_count setting, which goes before the hand's own number
     of joints. */
  uint64_t n = count >= 0 ? (uint64_t)count : (uint64_t)conf_number("joint_count", (double)e->hand.count);
  if (n > MAX_JOINTS) n = MAX_JOINTS;
  e->side = side;
  e->count = n;
  /* Asks for at least one element, so a list without names still gets an ordinary allocation. */
  e->names = calloc(n ? n : 1, sizeof *e->names);
  /* The comparison gives the index too: sides[0] is the right prefix and sides[1] the left. With
     "sides R_ L_" and side 1, joint "thumb" becomes "L_thumb". */
  const char* prefix = side == 1 ? "l_" : "r_";
  if (e->hand.sides[side == 1][0]) prefix = e->hand.sides[side == 1];
  for (uint64_t i = 0; i < n; ++i) {
    char key[64];
    snprintf(key, sizeof key, "joint_name.%llu", (unsigned long long)i);
    const ConfEntry* override = conf_find(key);
    /* The override is the complete name: it gets no prefix and is the same for both sides. */
    if (override) {
      e->names[i] = override->value ? strdup(override->value) : NULL;
      continue;
    }
    char name[160];
    if (i < e->hand.count) {
      snprintf(name, sizeof name, "%s%s", prefix, e->hand.joints[i].name);
    } else {
      /* Names past the hand's joints are made up from their index: with 20 joints in the file, the
         first extra one on the right is "r_j20". */
      snprintf(name, sizeof name, "%sj%llu", prefix, (unsigned long long)i);
    }
    e->names[i] = strdup(name);
  }
}

/* Takes over the joints array and clears the caller's Hand, so the array has one owner and a later
   hand_free on the source does nothing. The engine starts with the right side's names. */
static MhEngine* engine_new(Hand* hand, double scale, double gain) {
  MhEngine* e = calloc(1, sizeof *e);
  e->hand = *hand;
  memset(hand, 0, sizeof *hand);
  e->scale = scale;
  e->gain = gain;
  make_names(e, 0, -1);
  atomic_fetch_add(&g_live_objects, 1);
  return e;
}

static MhStatus sdk_create_engine(MhSdk* sdk, MhStringView resource, MhStringView bone, MhEngine** out) {
  /* Without an SDK there is nowhere to store a text, so the status is all the caller gets. */
  if (!sdk || !out) return MH_STATUS_INVALID_ARGUMENT;
  char message[512];
  MhStatus status;
  Outcome outcome = outcome_of("sdk_create_engine", &status);
  if (outcome == OUTCOME_FAIL || outcome == OUTCOME_NULL) {
    set_error(&sdk->last_error, "sdk", "stub engine creation failure requested");
    return status;
  }
  Hand hand;
  double gain;
  /* Neither helper leaves anything to free when it fails, so the error path just reports the
     message that one of them filled in. */
  if (!read_gain(bone, &gain, message, sizeof message) ||
      !load_hand(sdk, resource, &hand, message, sizeof message)) {
    set_error(&sdk->last_error, "sdk", "%s", message);
    return MH_STATUS_FAILURE;
  }
  *out = engine_new(&hand, 1.0, gain);
  if (outcome == OUTCOME_FAIL_HANDLE) {
    set_error(&sdk->last_error, "sdk", "stub engine creation failure requested after the handle was made");
    return status;
  }
  return MH_STATUS_OK;
}

/* Reads the calibration YAML this library wrote: "scale:" and the joint
 * definitions under "joints:". */
static MhStatus engine_create(const MhEngineParams* params, MhEngine** out) {
  if (!params || !out) {
    /* There is no SDK in this call, so its failures go to the calling thread's text, read with
       mh_last_error. */
    GLOBAL_ERROR("mh_engine_create needs params and an out handle");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  char message[512];
  if (!header_ok(params->struct_size, params->abi_version, sizeof(MhEngineParams), "MhEngineParams", message,
                 sizeof message)) {
    GLOBAL_ERROR("%s", message);
    return MH_STATUS_INVALID_ARGUMENT;
  }
  MhStatus status;
  Outcome outcome = outcome_of("engine_create", &status);
  if (outcome == OUTCOME_FAIL || outcome == OUTCOME_NULL) {
    GLOBAL_ERROR("stub calibrated engine creation failure requested");
    return status;
  }
  double gain;
  if (!read_gain(params->bone_configuration, &gain, message, sizeof message)) {
    GLOBAL_ERROR("%s", message);
    return MH_STATUS_FAILURE;
  }
  char* path = view_text(params->calibration_artifact);
  char* text = read_file(path);
  if (!text) {
    GLOBAL_ERROR("calibration artifact %s cannot be read: %s", path, strerror(errno));
    free(path);
    return MH_STATUS_FAILURE;
  }
  free(path);
  Hand hand;
  memset(&hand, 0, sizeof hand);
  /* NAN stands for "no scale line seen"; the isfinite test after the loop then refuses the file. */
  double scale = NAN;
  int in_joints = 0, ok = 1;
  for (char* line = text; line && *line;) {
    char* end = strchr(line, '\n');
    /* Cuts the line in place, which is fine because the text is this function's own buffer. */
    if (end) *end = '\0';
    /* Compared from the start of the line, so the "raw_scale: " line that the fit also writes does
       not match, and the clamped scale is the one used. */
    if (strncmp(line, "scale: ", 7) == 0) scale = strtod(line + 7, NULL);
    if (strncmp(line, "hand: ", 6) == 0) snprintf(hand.name, sizeof hand.name, "%s", line + 6);
    if (strncmp(line, "reference_length: ", 18) == 0) hand.reference_length = strtod(line + 18, NULL);
    /* A file without this line leaves both prefixes empty, and make_names falls back to "r_" and
       "l_". */
    if (strncmp(line, "sides: ", 7) == 0) sscanf(line + 7, "%15s %15s", hand.sides[0], hand.sides[1]);
    /* The list runs from "joints:" to the first line without the "  - " mark. That line goes to
       the else branch, which ends the list unless it is "joints:" again. */
    if (in_joints && strncmp(line, "  - ", 4) == 0) {
      /* After one bad definition no more are added, and the whole file is refused below. */
      ok = ok && hand_add(&hand, line + 4);
    } else {
      in_joints = strcmp(line, "joints:") == 0;
    }
    line = end ? end + 1 : NULL;
  }
  free(text);
  /* Joints gathered so far belong to the local hand and have to be freed on this path, as no
     engine has taken them over. */
  if (!ok || !isfinite(scale)) {
    hand_free(&hand);
    GLOBAL_ERROR("calibration artifact is not a stub hand calibration");
    return MH_STATUS_FAILURE;
  }
  *out = engine_new(&hand, scale, gain);
  if (outcome == OUTCOME_FAIL_HANDLE) {
    GLOBAL_ERROR("stub calibrated engine creation failure requested after the handle was made");
    return status;
  }
  return MH_STATUS_OK;
}

static void engine_destroy(MhEngine* e) {
  if (!e) return;
  free_names(e);
  hand_free(&e->hand);
  free(e->last_error);
  free(e);
  atomic_fetch_sub(&g_live_objects, 1);
}

/* k from 0 to 2 is the position and from 3 to 11 the matrix, so 5 reads rotation[2]. parse_joint
   has checked the range. */
static double component(const MhNodePose* pose, int k) {
  return k < 3 ? pose->position[k] : pose->rotation[k - 3];
}

static double joint_value(const MhEngine* e, const JointDef* def, const MhStepInput* in) {
  const MhNodePose* local = &in->fingertip_local[def->finger];
  const double* m = local->rotation;
  /* Applies to angles as well as to distances: a calibrated scale of 1.25 and a gain of 2 multiply
     each by 2.5. This is how a test sees that both files reached the engine. */
  double factor = e->scale * e->gain;
  switch (def->kind) {
    case JOINT_FLEX:
      /* The matrix is stored row by row, so 7 and 8 are R21 and R22. For a turn of 0.5 about x
         they are sin 0.5 and cos 0.5, which gives 0.5 times the factor. */
      return atan2(m[7], m[8]) * factor;
    case JOINT_ABDUCT:
      /* Elements 3 and 0 are R10 and R00, the sine and cosine of a turn about z. */
      return atan2(m[3], m[0]) * factor;
    case JOINT_REACH:
      /* The distance from the local origin: a tip at (0.03, 0.04, 0) gives 0.05 times the factor. */
      return sqrt(local->position[0] * local->position[0] + local->position[1] * local->position[1] +
                  local->position[2] * local->position[2]) *
             factor;
    case JOINT_WORLD:
      return in->fingertip_world[def->finger].position[def->index] * factor;
    default:
      break;
  }
  /* Probes hand one raw input field back, untouched by scale or gain. */
  switch (def->probe) {
    case PROBE_TIMESTAMP:
      return in->timestamp_sec;
    case PROBE_SIDE:
      return in->side;
    case PROBE_LOCAL_MASK:
      return in->fingertip_local_mask;
    case PROBE_WORLD_MASK:
      return in->fingertip_world_mask;
    case PROBE_GLOVE_ID_LEN:
      return (double)in->glove_id.len;
    case PROBE_ROOT:
      return component(&in->root, def->index);
    case PROBE_LOCAL:
      return component(&in->fingertip_local[def->finger], def->index);
    case PROBE_WORLD:
      return component(&in->fingertip_world[def->finger], def->index);
    default:
      return 0;
  }
}

/* A pose that passes the adapter's checks: wrist at the origin with the
 * identity, the tips at the local fingertip positions, the other nodes on a
 * line, every orientation the identity. */
static void record_pose(MhEngine* e, const MhStepInput* in, const Directives* d) {
  for (int i = 0; i < NODE_COUNT; ++i) {
    /* Seven doubles a node: three for the position and four for the orientation, with the real
       part last, so 0, 0, 0, 1 is the identity. */
    double* node = &e->pose[i * 7];
    /* Nodes stand 0.01 apart on x, so no two of them on the line coincide: node 3 is at 0.03. */
    node[0] = i == 0 ? 0 : 0.01 * i;
    node[1] = 0;
    node[2] = 0;
    /* Tips are the indices with remainder 4, and the quotient is the finger: node 14 takes the tip
       of finger 14 / 5 = 2, the middle one. */
    if (i > 0 && i % 5 == 4) memcpy(node, in->fingertip_local[i / 5].position, sizeof(double) * 3);
    node[3] = node[4] = node[5] = 0;
    node[6] = 1;
  }
  /* engine_step calls this at its very end, so a step that fails or asks for a larger buffer
     leaves the previous pose and its faults in place. */
  e->have_pose = 1;
  e->pose_timestamp = in->timestamp_sec;
  e->pose_side = in->side;
  e->pose_faults = *d;
}

/* Checks the records and the side first, then requested failures, then whether the caller's names
   and buffer still fit, and writes values last. Each "buffer too small" return sets out->count to
   the size needed, and the caller is expected to read the names again and repeat the step. */
static MhStatus engine_step(MhEngine* e, const MhStepInput* in, MhStepOutput* out) {
  if (!e) return MH_STATUS_INVALID_ARGUMENT;
  char message[256];
  if (!in || !out) {
    set_error(&e->last_error, "engine", "mh_engine_step needs an input and an output");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  if (!header_ok(in->struct_size, in->abi_version, sizeof(MhStepInput), "MhStepInput", message,
                 sizeof message) ||
      !header_ok(out->struct_size, out->abi_version, sizeof(MhStepOutput), "MhStepOutput", message,
                 sizeof message)) {
    set_error(&e->last_error, "engine", "%s", message);
    return MH_STATUS_INVALID_ARGUMENT;
  }
  /* Has to come before the names are touched, since make_names treats each side but 1 as the right
     one. */
  if (in->side != 0 && in->side != 1) {
    set_error(&e->last_error, "engine", "side %d is neither 0 (right) nor 1 (left)", in->side);
    return MH_STATUS_INVALID_ARGUMENT;
  }
  Directives d;
  parse_directives(in->glove_id, &d);
  MhStatus step_status;
  /* The setting and the directive give the same result. The status from outcome_of is ignored, so
     engine_step.status has no effect. */
  if (d.fail || outcome_of("engine_step", &step_status) == OUTCOME_FAIL) {
    set_error(&e->last_error, "engine", "stub step failure requested");
    return MH_STATUS_FAILURE;
  }
  /* Names follow the requested side: the first step of the other side makes
   * the caller read them again. */
  if (in->side != e->side) {
    /* The -1 goes back to the configured length, so a list changed by an earlier status3 is
       dropped. The repeated step finds the side equal and goes on. */
    make_names(e, in->side, -1);
    out->count = e->count;
    return MH_STATUS_BUFFER_TOO_SMALL;
  }
  /* Repeating the step with the same glove_id finds the count equal and passes. Together with a
     change of side it takes two refusals: one for the side, one for the length. */
  if (d.status3 >= 0 && (uint64_t)d.status3 != e->count) {
    make_names(e, e->side, d.status3);
    out->count = e->count;
    return MH_STATUS_BUFFER_TOO_SMALL;
  }
  /* A null buffer is accepted for an engine without joints. always3 keeps answering like this
     however large the buffer, which tests that a caller gives up. */
  if (d.always3 || out->capacity < e->count || (e->count && !out->values)) {
    out->count = e->count;
    return MH_STATUS_BUFFER_TOO_SMALL;
  }
  for (uint64_t i = 0; i < e->count; ++i) {
    /* Entries past the hand's joints exist through joint_count or status3 and have no definition
       to evaluate, so they are 0. */
    double value = i < e->hand.count ? joint_value(e, &e->hand.joints[i], in) : 0.0;
    if (d.inf[0] && e->names[i] && strcmp(e->names[i], d.inf) == 0) value = INFINITY;
    out->values[i] = value;
  }
  /* The count directive changes the reported number alone; e->count values have been written
     whatever it says. */
  out->count = d.count >= 0 ? (uint64_t)d.count : e->count;
  out->side = d.side != INT32_MIN ? d.side : in->side;
  out->timestamp = in->timestamp_sec;
  record_pose(e, in, &d);
  return MH_STATUS_OK;
}

#if MH_STUB_POSE >= 3
/* Reports the pose stored by the last successful step with that step's pose faults applied. The
   faults go into the caller's copy and e->pose stays intact, so repeated queries give the same
   answer. */
static MhStatus engine_pose(MhEngine* e, MhSkeletonPoseOutput* out) {
  if (!e) return MH_STATUS_INVALID_ARGUMENT;
  char message[256];
  if (!out || !header_ok(out->struct_size, out->abi_version, sizeof(MhSkeletonPoseOutput),
                         "MhSkeletonPoseOutput", message, sizeof message)) {
    set_error(&e->last_error, "engine", "%s",
              out ? message : "mh_engine_get_last_skeleton_pose needs an output");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  const Directives* d = &e->pose_faults;
  if (!e->have_pose) {
    set_error(&e->last_error, "engine", "no step has produced a pose yet");
    return MH_STATUS_NOT_READY;
  }
  if (d->pose_fail) {
    set_error(&e->last_error, "engine", "stub pose failure requested");
    return MH_STATUS_FAILURE;
  }
  /* Capacity is counted in nodes and not in doubles: a capacity of 25 means room for 25 * 7 = 175
     values. */
  if (out->capacity < NODE_COUNT || !out->values) {
    out->count = NODE_COUNT;
    return MH_STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(out->values, e->pose, sizeof e->pose);
  /* Index 2 is the wrist's z, so this moves the wrist off the origin. */
  if (d->pose_wrist != 0) out->values[2] = d->pose_wrist;
  if (d->pose_zero >= 0 && d->pose_zero < NODE_COUNT) {
    /* Clears the orientation, which then has length zero and is no rotation. For node 4 that is
       values 31 to 34. */
    memset(&out->values[d->pose_zero * 7 + 3], 0, sizeof(double) * 4);
  }
  /* Puts the NaN into the node's x. Like the test above, the range check keeps an index from the
     glove_id inside the buffer. */
  if (d->pose_nan >= 0 && d->pose_nan < NODE_COUNT) out->values[d->pose_nan * 7] = NAN;
  out->count = d->pose_count >= 0 ? (uint64_t)d->pose_count : NODE_COUNT;
  out->side = d->pose_side != INT32_MIN ? d->pose_side : e->pose_side;
  out->timestamp = e->pose_timestamp + d->pose_ts;
  return MH_STATUS_OK;
}
#endif

/* ---- calibrators -------------------------------------------------------- */

struct MhCalibrator {
  Hand hand;
  double gain;
  uint64_t frames;
  uint64_t needed_stage_frames; /* frames of the stage fit_needs names */
  /* Sum over the frames of the middle tip's distance from the local origin; calibrator_fit divides
     it by frames. */
  double middle_sum;
  /* Sum over the frames of the mean position of the five tips, one total for each axis. */
  double centroid_sum[3];
  /* Set by a successful fit and cleared by each accepted frame, so a result that no longer covers
     the frames cannot be read. */
  int fitted;
  MhCalibrationResult result;
  /* Owned. mh_calibrator_result_yaml hands out a view of this buffer, which ends with the next
     successful fit or the destroy call. */
  char* yaml;
  char* last_error;
};

static MhStatus sdk_create_calibrator(MhSdk* sdk, MhStringView resource, MhStringView bone,
                                      MhCalibrator** out) {
  if (!sdk || !out) return MH_STATUS_INVALID_ARGUMENT;
  char message[512];
  MhStatus status;
  Outcome outcome = outcome_of("sdk_create_calibrator", &status);
  if (outcome == OUTCOME_FAIL || outcome == OUTCOME_NULL) {
    set_error(&sdk->last_error, "sdk", "stub calibrator creation failure requested");
    return status;
  }
  MhCalibrator* c = calloc(1, sizeof *c);
  if (!read_gain(bone, &c->gain, message, sizeof message) ||
      !load_hand(sdk, resource, &c->hand, message, sizeof message)) {
    /* The hand owns nothing after a failed load, so the struct is all there is to free. The live
       count goes up later and needs no correction here. */
    free(c);
    set_error(&sdk->last_error, "sdk", "%s", message);
    return MH_STATUS_FAILURE;
  }
  atomic_fetch_add(&g_live_objects, 1);
  *out = c;
  if (outcome == OUTCOME_FAIL_HANDLE) {
    set_error(&sdk->last_error, "sdk",
              "stub calibrator creation failure requested after the handle was made");
    return status;
  }
  return MH_STATUS_OK;
}

static void calibrator_destroy(MhCalibrator* c) {
  if (!c) return;
  hand_free(&c->hand);
  free(c->yaml);
  free(c->last_error);
  free(c);
  atomic_fetch_sub(&g_live_objects, 1);
}

static MhStatus calibrator_add_frame(MhCalibrator* c, MhStringView stage, const MhStepInput* in) {
  if (!c) return MH_STATUS_INVALID_ARGUMENT;
  char message[256];
  if (!in || !header_ok(in->struct_size, in->abi_version, sizeof(MhStepInput), "MhStepInput", message,
                        sizeof message)) {
    set_error(&c->last_error, "calibrator", "%s", in ? message : "mh_calibrator_add_frame needs an input");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  char* stage_text = view_text(stage);
  /* Searched for anywhere in the id, so the readable stage name can stand before it. */
  int fail = strstr(stage_text, "#mhstub:fail") != NULL;
  if (fail)
    set_error(&c->last_error, "calibrator", "stub add frame failure requested for stage %s", stage_text);
  char needed[128];
  /* With fit_needs "open:30" the pattern takes "open". The comparison uses the whole stage id, so
     "open2" is not counted. */
  if (sscanf(fit_needs(), "%127[^:]:", needed) == 1 && strcmp(stage_text, needed) == 0)
    c->needed_stage_frames += 1;
  free(stage_text);
  if (fail) return MH_STATUS_FAILURE;
  /* Slot 2 is the middle finger, in the order of kFingers. */
  const double* middle = in->fingertip_local[2].position;
  c->middle_sum += sqrt(middle[0] * middle[0] + middle[1] * middle[1] + middle[2] * middle[2]);
  for (int axis = 0; axis < 3; ++axis) {
    double sum = 0;
    for (int f = 0; f < MH_FINGER_COUNT; ++f) sum += in->fingertip_local[f].position[axis];
    c->centroid_sum[axis] += sum / MH_FINGER_COUNT;
  }
  c->frames += 1;
  /* The sums are kept, so the next fit covers the old frames and the new ones together. */
  c->fitted = 0;
  return MH_STATUS_OK;
}

/* raw_scale: the mean middle fingertip distance over the hand's reference
 * length; scale: raw_scale clamped to [0.5, 2]; palm offset: the mean of the
 * five local fingertip positions. */
static MhStatus calibrator_fit(MhCalibrator* c) {
  if (!c) return MH_STATUS_INVALID_ARGUMENT;
  if (conf_is("fit", "fail")) {
    set_error(&c->last_error, "calibrator", "stub fit failure requested");
    return MH_STATUS_FAILURE;
  }
  char needed[128];
  unsigned long long needed_frames = 0;
  /* Both the stage and the number must parse for the limit to apply. With "open:30" and 12 such
     frames the text is "stage open has 12 frames, needs 30". This comes before the test for no
     frames, so a required stage is named even then. */
  if (sscanf(fit_needs(), "%127[^:]:%llu", needed, &needed_frames) == 2 &&
      c->needed_stage_frames < needed_frames) {
    set_error(&c->last_error, "calibrator", "stage %s has %llu frames, needs %llu", needed,
              (unsigned long long)c->needed_stage_frames, needed_frames);
    return STUB_STATUS_STAGE_SHORT;
  }
  if (c->frames == 0) {
    set_error(&c->last_error, "calibrator", "no frames were added before the fit");
    return MH_STATUS_NOT_READY;
  }
  double n = (double)c->frames;
  MhCalibrationResult* r = &c->result;
  r->struct_size = sizeof *r;
  r->abi_version = MH_ABI_VERSION;
  /* A mean distance of 0.2 over a reference of 0.08 gives a raw_scale of 2.5. */
  r->raw_scale = (c->middle_sum / n) / c->hand.reference_length;
  /* raw_scale keeps the 2.5 while scale becomes 2, so the caller can tell that the clamp took
     effect. Engines use the clamped one. */
  r->scale = r->raw_scale < 0.5 ? 0.5 : r->raw_scale > 2.0 ? 2.0 : r->raw_scale;
  for (int axis = 0; axis < 3; ++axis) r->palm_offset_local[axis] = c->centroid_sum[axis] / n;
  /* A joint needs at most 4 characters of list mark, 191 of definition and a newline, 196 in all,
     so 200 suffices. The 512 cover the lines before the list. Longer name or line fields need
     larger numbers here, as the returned lengths are added up without a check. */
  size_t cap = 512 + c->hand.count * 200;
  free(c->yaml);
  c->yaml = malloc(cap);
  /* Seventeen significant digits are enough for a double to read back as the same value, so
     engine_create gets exactly the scale that was fitted. The keys must match the prefixes it
     looks for. */
  int len = snprintf(c->yaml, cap,
                     "# movra_hand stub calibration\nhand: %s\nreference_length: %.17g\nraw_scale: %.17g\n"
                     "scale: %.17g\npalm_offset_local: [%.17g, %.17g, %.17g]\n",
                     c->hand.name, c->hand.reference_length, r->raw_scale, r->scale, r->palm_offset_local[0],
                     r->palm_offset_local[1], r->palm_offset_local[2]);
  /* Written when the hand file had a "sides" line; without it the reader falls back to the default
     prefixes just as the hand file does. */
  if (c->hand.sides[0][0]) {
    len += snprintf(c->yaml + len, cap - (size_t)len, "sides: %s %s\n", c->hand.sides[0], c->hand.sides[1]);
  }
  len += snprintf(c->yaml + len, cap - (size_t)len, "joints:\n");
  for (size_t i = 0; i < c->hand.count; ++i) {
    /* The definition goes out as it was read, so parse_joint accepts it again in engine_create and
       the calibrated engine needs no hand file. */
    len += snprintf(c->yaml + len, cap - (size_t)len, "  - %s\n", c->hand.joints[i].line);
  }
  c->fitted = 1;
  return MH_STATUS_OK;
}

static MhStatus calibrator_result(MhCalibrator* c, MhCalibrationResult* out) {
  if (!c) return MH_STATUS_INVALID_ARGUMENT;
  char message[256];
  if (!out || !header_ok(out->struct_size, out->abi_version, sizeof(MhCalibrationResult),
                         "MhCalibrationResult", message, sizeof message)) {
    set_error(&c->last_error, "calibrator", "%s", out ? message : "mh_calibrator_get_result needs an output");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  if (!c->fitted) {
    set_error(&c->last_error, "calibrator", "the calibrator has not been fitted");
    return MH_STATUS_NOT_READY;
  }
  *out = c->result;
  /* The caller's record passed the header check and was then overwritten by the stored result, so
     these settings change what the caller finds in the returned header, not what it sent. */
  out->struct_size = (uint32_t)conf_number("result_struct_size", out->struct_size);
  out->abi_version = (uint32_t)conf_number("result_abi_version", out->abi_version);
  /* result_nan names one field; with several such lines the last one counts. */
  if (conf_is("result_nan", "raw_scale")) out->raw_scale = NAN;
  if (conf_is("result_nan", "scale")) out->scale = NAN;
  if (conf_is("result_nan", "palm_offset_local")) out->palm_offset_local[2] = NAN;
  return MH_STATUS_OK;
}

#if MH_STUB_HAS_RESULT_YAML
static MhStatus calibrator_yaml(MhCalibrator* c, MhStringView* out) {
  if (!c) return MH_STATUS_INVALID_ARGUMENT;
  if (!out) {
    set_error(&c->last_error, "calibrator", "mh_calibrator_result_yaml needs an out view");
    return MH_STATUS_INVALID_ARGUMENT;
  }
  if (!c->fitted) {
    set_error(&c->last_error, "calibrator", "the calibrator has not been fitted");
    return MH_STATUS_NOT_READY;
  }
  if (conf_is("yaml", "fail")) {
    set_error(&c->last_error, "calibrator", "stub YAML failure requested");
    return MH_STATUS_FAILURE;
  }
  /* The bytes FF and FE do not occur in UTF-8, so a caller that checks the encoding has to refuse
     this text. */
  static const char kInvalid[] = "hand: \xff\xfe\n";
  /* Lends the calibrator's own buffer; the caller must copy what it wants to keep past the next
     fit. */
  out->data = c->yaml;
  out->len = strlen(c->yaml);
  /* The length stays as it was, so the caller gets a null pointer with a length above 0. "empty"
     is the opposite, a valid pointer with length 0. */
  if (conf_is("yaml", "null")) out->data = NULL;
  if (conf_is("yaml", "empty")) out->len = 0;
  if (conf_is("yaml", "invalid")) {
    out->data = kInvalid;
    out->len = sizeof kInvalid - 1;
  }
  return MH_STATUS_OK;
}
#endif

/* ---- texts -------------------------------------------------------------- */

static const char kDefaultRetargeting[] =
    "{\"kind\":\"retargeting\",\"id\":\"stub.retarget\",\"version\":\"1.0.0\","
    "\"supported_sources\":[{\"kind\":\"glove\"}],\"supported_targets\":[{\"kind\":\"hand\",\"name\":"
    "\"stub\"}]}";
/* Used when calibration_manifest is not set. Its one stage is "open", the id a fit_needs setting
   has to name for a caller that follows this workflow. */
static const char kDefaultCalibration[] =
    "{\"kind\":\"calibration\",\"id\":\"stub.calibrate\",\"version\":\"1.0.0\","
    "\"calibration_workflow\":{\"stages\":[{\"id\":\"open\",\"prompt\":\"Open your hand\"}]}}";

/* status_text.<status> goes before the general status_text, and either may be @null. The library's
   own status 5 has no case here and reads "unknown status". */
static const char* status_text(MhStatus status) {
  char key[64];
  snprintf(key, sizeof key, "status_text.%d", (int)status);
  const ConfEntry* e = conf_find(key);
  if (!e) e = conf_find("status_text");
  if (e) return e->value;
  switch (status) {
    case MH_STATUS_OK:
      return "ok";
    case MH_STATUS_INVALID_ARGUMENT:
      return "invalid argument";
    case MH_STATUS_NOT_READY:
      return "not ready";
    case MH_STATUS_BUFFER_TOO_SMALL:
      return "buffer too small";
    case MH_STATUS_FAILURE:
      return "failure";
    default:
      return "unknown status";
  }
}

/* ---- load and unload ---------------------------------------------------- */

/* The loader runs these under its own lock, which thread checkers cannot
 * see: a load on one thread after an unload on another would look like a
 * race on the library's globals. This flag makes the order visible. */
static atomic_flag g_lifecycle_lock = ATOMIC_FLAG_INIT;

/* Spins until the flag is free. An atomic flag needs no set-up, so it works in a constructor. */
static void lock_lifecycle(void) {
  while (atomic_flag_test_and_set(&g_lifecycle_lock)) {
  }
}

static void unlock_lifecycle(void) { atomic_flag_clear(&g_lifecycle_lock); }

/* The trace file is opened first and the configuration read next, because the "load" line prints
   the folder that load_conf finds. Append mode lets several loads and several copies add to one
   file. */
__attribute__((constructor)) static void stub_load(void) {
  lock_lifecycle();
  const char* trace = getenv("MH_STUB_TRACE");
  if (trace && *trace) g_trace = fopen(trace, "a");
  load_conf();
  trace_line("load", g_conf_dir);
  unlock_lifecycle();
}

__attribute__((destructor)) static void stub_unload(void) {
  lock_lifecycle();
  char detail[64];
  /* Reads live=0 when each SDK, engine and calibrator made since the load has been destroyed. */
  snprintf(detail, sizeof detail, "live=%ld", (long)atomic_load(&g_live_objects));
  trace_line("unload", detail);
  if (g_trace) fclose(g_trace);
  /* trace_line does nothing once this is NULL, so a late call does not write to the closed file. */
  g_trace = NULL;
  for (size_t i = 0; i < g_conf_len; ++i) {
    free(g_conf[i].key);
    free(g_conf[i].value);
  }
  free(g_conf);
  g_conf = NULL;
  /* With the count back at 0, lookups find nothing in place of reading freed entries. */
  g_conf_len = 0;
  /* Threads still running keep their slot pointer, but the library is gone
   * for them too. */
  while (g_slots) {
    /* Read before the slot is freed, as it is part of it. */
    ErrorSlot* next = g_slots->next;
    free(g_slots->text);
    free(g_slots);
    g_slots = next;
  }
  unlock_lifecycle();
}

/* ---- the exports -------------------------------------------------------- */

#define CALL(name, type, expression) \
  enter(name);                       \
  type result_ = (expression);       \
  leave(name);                       \
  return result_

/* The same frame as CALL for functions without a result, since a void expression cannot initialise
   a variable. CALL itself returns, so it has to be the last statement of its function. */
#define CALL_VOID(name, statement) \
  enter(name);                     \
  statement;                       \
  leave(name)

#if MH_STUB_POSE >= 2
/* A node_count setting changes this answer alone; the pose query still works with 25 nodes, so the
   two can be made to disagree. */
MH_ABI_EXPORT uint64_t mh_engine_skeleton_node_count(const MhEngine* engine) {
  CALL("mh_engine_skeleton_node_count", uint64_t,
       engine ? (uint64_t)conf_number("node_count", NODE_COUNT) : 0);
}

/* The configuration is asked before the range is checked, so node_count=26 with node_name.25 set
   gives an extra node with a name. Without a setting, an index past the table gives NULL. */
static const char* node_name(uint64_t index) {
  char key[64];
  snprintf(key, sizeof key, "node_name.%llu", (unsigned long long)index);
  const ConfEntry* e = conf_find(key);
  if (e) return e->value;
  return index < NODE_COUNT ? kNodeNames[index] : NULL;
}

MH_ABI_EXPORT const char* mh_engine_skeleton_node_name(const MhEngine* engine, uint64_t index) {
  CALL("mh_engine_skeleton_node_name", const char*, engine ? node_name(index) : NULL);
}
#endif
#if MH_STUB_POSE >= 3
MH_ABI_EXPORT MhStatus mh_engine_get_last_skeleton_pose(MhEngine* engine, MhSkeletonPoseOutput* pose) {
  CALL("mh_engine_get_last_skeleton_pose", MhStatus, engine_pose(engine, pose));
}
#endif

MH_ABI_EXPORT uint32_t mh_abi_version_major(void) {
  CALL("mh_abi_version_major", uint32_t, (uint32_t)conf_number("abi_major", 2));
}
MH_ABI_EXPORT uint32_t mh_abi_version_minor(void) {
  CALL("mh_abi_version_minor", uint32_t, (uint32_t)conf_number("abi_minor", 0));
}
/* The text is a literal or belongs to the configuration, so the caller must not free it and it
   stays valid until unload. */
MH_ABI_EXPORT const char* mh_status_message(MhStatus status) {
  CALL("mh_status_message", const char*, status_text(status));
}
MH_ABI_EXPORT const char* mh_last_error(void) {
  /* Gives the calling thread's text, so a failure on another thread is not seen here. The pointer
     holds until this thread's next failure of that kind. */
  CALL("mh_last_error", const char*, global_error_slot()->text);
}
MH_ABI_EXPORT const char* mh_retargeting_manifest_json(void) {
  CALL("mh_retargeting_manifest_json", const char*, conf_text("retargeting_manifest", kDefaultRetargeting));
}
MH_ABI_EXPORT const char* mh_calibration_manifest_json(void) {
  CALL("mh_calibration_manifest_json", const char*, conf_text("calibration_manifest", kDefaultCalibration));
}
MH_ABI_EXPORT MhStatus mh_sdk_create(const MhSdkParams* params, MhSdk** out_sdk) {
  CALL("mh_sdk_create", MhStatus, sdk_create(params, out_sdk));
}
MH_ABI_EXPORT void mh_sdk_destroy(MhSdk* sdk) { CALL_VOID("mh_sdk_destroy", sdk_destroy(sdk)); }
MH_ABI_EXPORT const char* mh_sdk_last_error(const MhSdk* sdk) {
  /* Also the place to look after a failed mh_sdk_create_engine or mh_sdk_create_calibrator, since
     those give no object to ask. */
  CALL("mh_sdk_last_error", const char*, sdk ? sdk->last_error : NULL);
}
MH_ABI_EXPORT MhStatus mh_sdk_create_engine(MhSdk* sdk, MhStringView hand_resource,
                                            MhStringView bone_configuration, MhEngine** out_engine) {
  CALL("mh_sdk_create_engine", MhStatus,
       sdk_create_engine(sdk, hand_resource, bone_configuration, out_engine));
}
MH_ABI_EXPORT MhStatus mh_engine_create(const MhEngineParams* params, MhEngine** out_engine) {
  CALL("mh_engine_create", MhStatus, engine_create(params, out_engine));
}
MH_ABI_EXPORT void mh_engine_destroy(MhEngine* engine) {
  CALL_VOID("mh_engine_destroy", engine_destroy(engine));
}
MH_ABI_EXPORT const char* mh_engine_last_error(const MhEngine* engine) {
  /* A later success does not clear the text, so it means something just after a call that failed. */
  CALL("mh_engine_last_error", const char*, engine ? engine->last_error : NULL);
}
#if MH_STUB_HAS_JOINT_COUNT
MH_ABI_EXPORT uint64_t mh_engine_joint_count(const MhEngine* engine) {
  /* The current length, which a step can change when it answers "buffer too small"; a number read
     before that no longer fits. */
  CALL("mh_engine_joint_count", uint64_t, engine ? engine->count : 0);
}
#endif
MH_ABI_EXPORT const char* mh_engine_joint_name(const MhEngine* engine, uint64_t index) {
  /* NULL stands for no engine, an index past the end, or a name set to @null. The pointer ends
     when a step replaces the names. */
  CALL("mh_engine_joint_name", const char*, engine&& index < engine->count ? engine->names[index] : NULL);
}
MH_ABI_EXPORT MhStatus mh_engine_step(MhEngine* engine, const MhStepInput* input, MhStepOutput* output) {
  CALL("mh_engine_step", MhStatus, engine_step(engine, input, output));
}
MH_ABI_EXPORT MhStatus mh_sdk_create_calibrator(MhSdk* sdk, MhStringView hand_resource,
                                                MhStringView bone_configuration,
                                                MhCalibrator** out_calibrator) {
  CALL("mh_sdk_create_calibrator", MhStatus,
       sdk_create_calibrator(sdk, hand_resource, bone_configuration, out_calibrator));
}
MH_ABI_EXPORT void mh_calibrator_destroy(MhCalibrator* calibrator) {
  CALL_VOID("mh_calibrator_destroy", calibrator_destroy(calibrator));
}
MH_ABI_EXPORT const char* mh_calibrator_last_error(const MhCalibrator* calibrator) {
  /* Covers adding frames, fitting and reading results; a failure to create the calibrator is in
     the SDK's text. */
  CALL("mh_calibrator_last_error", const char*, calibrator ? calibrator->last_error : NULL);
}
MH_ABI_EXPORT MhStatus mh_calibrator_add_frame(MhCalibrator* calibrator, MhStringView stage_id,
                                               const MhStepInput* input) {
  CALL("mh_calibrator_add_frame", MhStatus, calibrator_add_frame(calibrator, stage_id, input));
}
MH_ABI_EXPORT MhStatus mh_calibrator_fit(MhCalibrator* calibrator) {
  CALL("mh_calibrator_fit", MhStatus, calibrator_fit(calibrator));
}
MH_ABI_EXPORT MhStatus mh_calibrator_get_result(MhCalibrator* calibrator, MhCalibrationResult* result) {
  CALL("mh_calibrator_get_result", MhStatus, calibrator_result(calibrator, result));
}
#if MH_STUB_HAS_RESULT_YAML
MH_ABI_EXPORT MhStatus mh_calibrator_result_yaml(MhCalibrator* calibrator, MhStringView* out_yaml) {
  CALL("mh_calibrator_result_yaml", MhStatus, calibrator_yaml(calibrator, out_yaml));
}
#endif
