/* Loads every stand-in variant from a fixture folder of its own, as a C
 * program sees it: the record layouts, the exported set and a first step. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "algorithm-adapter-hand/native/mh_abi.h"

/* Builds a throwaway folder for each library variant, holding a copy of the library, a conf file
   and a hand file, then loads the copy and compares its exported symbols with a table. The record
   layouts are checked first, since the later calls pass those records across the library boundary.
   The full variant is also driven through creating, stepping and destroying an engine. Failed
   checks add to one shared counter and the run goes on; it decides the exit status at the end,
   where 1 means failed checks and 2 a failed setup. */
static int failures;
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* dlsym's object pointer carried into a function pointer without the cast
 * ISO C leaves undefined. */
typedef void (*AnyFn)(void);
/* A symbol the library does not export comes back as a null pointer, which callers test before
   calling through it. The result still has to be cast to the exact function type before use. */
static AnyFn lookup(void* lib, const char* name) {
  void* address = dlsym(lib, name);
  AnyFn fn;
  memcpy(&fn, &address, sizeof fn);
  return fn;
}

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (!f) {
    perror(path);
    exit(2);
  }
  fputs(text, f);
  fclose(f);
}

static void copy_file(const char* from, const char* to) {
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  if (!in || !out) {
    perror(from);
    exit(2);
  }
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, got, out);
  fclose(in);
  fclose(out);
}

/* The path goes through a shell, where the single quotes keep it one word, so it must not contain
   a single quote itself. */
static void make_dir(const char* path) {
  char command[4200];
  snprintf(command, sizeof command, "mkdir -p '%s'", path);
  if (system(command) != 0) exit(2);
}

typedef struct {
  const char* variant;
  /* 2 means the node count and node name functions are exported without the one that fetches the
     pose; 3 means all three are. */
  int pose_symbols; /* 0, 2 or 3 */
  /* Compared directly with the result of a != test, so this and has_yaml must be exactly 0 or 1. */
  int has_joint_count;
  int has_yaml;
} Variant;

static const Variant kVariants[] = {
    {"full", 3, 1, 1}, {"nopose", 0, 1, 1}, {"partialpose", 2, 0, 1}, {"missing_yaml", 3, 1, 0}};

/* Pins sizes and offsets as numbers, so a reordered or resized field shows up here. The numbers
   chain: in MhStepInput, root at 48 plus one 96-byte pose gives 144 for fingertip_local, five
   poses more give 624 for fingertip_world, and five more give the full 1104. */
static void check_layouts(void) {
  CHECK(sizeof(MhStringView) == 16 && offsetof(MhStringView, len) == 8);
  CHECK(sizeof(MhSdkParams) == 24 && offsetof(MhSdkParams, resource_root_len) == 16);
  CHECK(sizeof(MhNodePose) == 96 && offsetof(MhNodePose, rotation) == 24);
  CHECK(sizeof(MhStepInput) == 1104 && offsetof(MhStepInput, root) == 48);
  CHECK(offsetof(MhStepInput, fingertip_local) == 144 && offsetof(MhStepInput, fingertip_world) == 624);
  CHECK(sizeof(MhEngineParams) == 40 && offsetof(MhEngineParams, bone_configuration) == 24);
  CHECK(sizeof(MhStepOutput) == 48 && offsetof(MhStepOutput, values) == 40);
  CHECK(sizeof(MhCalibrationResult) == 48 && offsetof(MhCalibrationResult, palm_offset_local) == 24);
}

static void step_once(void* lib, const char* resources) {
  MhSdkCreateFn sdk_create = (MhSdkCreateFn)lookup(lib, "mh_sdk_create");
  MhSdkDestroyFn sdk_destroy = (MhSdkDestroyFn)lookup(lib, "mh_sdk_destroy");
  MhSdkCreateEngineFn create_engine = (MhSdkCreateEngineFn)lookup(lib, "mh_sdk_create_engine");
  MhEngineDestroyFn engine_destroy = (MhEngineDestroyFn)lookup(lib, "mh_engine_destroy");
  MhEngineJointNameFn joint_name = (MhEngineJointNameFn)lookup(lib, "mh_engine_joint_name");
  MhEngineStepFn step = (MhEngineStepFn)lookup(lib, "mh_engine_step");
  MhLastErrorFn last_error = (MhLastErrorFn)lookup(lib, "mh_last_error");
  CHECK(sdk_create && sdk_destroy && create_engine && engine_destroy && joint_name && step && last_error);

  MhSdk* sdk = NULL;
  MhSdkParams params = {sizeof params, MH_ABI_VERSION, resources, strlen(resources)};
  /* One byte short of the 24 the record needs. The call must fail, leave sdk null and name the
     rejected size in the error text. */
  params.struct_size = 23;
  CHECK(sdk_create(&params, &sdk) != MH_STATUS_OK && sdk == NULL);
  CHECK(last_error() != NULL && strstr(last_error(), "struct_size 23") != NULL);
  params.struct_size = sizeof params;
  CHECK(sdk_create(&params, &sdk) == MH_STATUS_OK && sdk != NULL);

  MhEngine* engine = NULL;
  MhStringView hand = {"stub", 4};
  MhStringView bone = {NULL, 0};
  CHECK(create_engine(sdk, hand, bone, &engine) == MH_STATUS_OK && engine != NULL);
  /* The hand file calls its first joint ts; the engine reports it with an r_ prefix. */
  CHECK(strcmp(joint_name(engine, 0), "r_ts") == 0);

  MhStepInput input;
  memset(&input, 0, sizeof input);
  input.struct_size = sizeof input;
  input.abi_version = MH_ABI_VERSION;
  input.glove_id.data = "glove";
  input.glove_id.len = 5;
  input.timestamp_sec = 12.5;
  /* Index 1 is the finger that the hand file's flex joint names as index. With R21 and R22 both 1,
     the expected angle is atan(1/1), or pi/4. */
  input.fingertip_local[1].rotation[7] = 1.0; /* R21 */
  input.fingertip_local[1].rotation[8] = 1.0; /* R22: flex pi/4 */
  double values[2] = {0, 0};
  MhStepOutput output = {sizeof output, MH_ABI_VERSION, 0, 0, 0, 0, 2, values};
  CHECK(step(engine, &input, &output) == MH_STATUS_OK);
  /* The timestamp must pass through unchanged, so it is compared exactly, while the computed angle
     gets a small tolerance. */
  CHECK(output.count == 2 && values[0] == 12.5 && fabs(values[1] - atan(1.0)) < 1e-15);
  /* 40 is the offset of values, so a record of this size ends just before that pointer and the
     step must refuse it. */
  output.struct_size = 40;
  CHECK(step(engine, &input, &output) == MH_STATUS_INVALID_ARGUMENT);

  /* The engine was created from the sdk, so it is destroyed first. */
  engine_destroy(engine);
  sdk_destroy(sdk);
}

int main(void) {
  check_layouts();
  /* An array rather than a pointer to a literal, because mkdtemp writes the generated name over
     the X characters. */
  char root[] = "/tmp/mh-stub-c-XXXXXX";
  if (!mkdtemp(root)) return 2;
  for (size_t v = 0; v < sizeof kVariants / sizeof kVariants[0]; ++v) {
    const Variant* variant = &kVariants[v];
    char dir[4200], bin[4300], lib_path[4400], from[4400], conf[4400], hands[4400], hand_file[4500];
    snprintf(dir, sizeof dir, "%s/%s", root, variant->variant);
    snprintf(bin, sizeof bin, "%s/bin", dir);
    snprintf(hands, sizeof hands, "%s/resources/hands", dir);
    make_dir(bin);
    make_dir(hands);
    snprintf(from, sizeof from, "%s/libmh_stub_%s.so", MH_STUB_DIR, variant->variant);
    /* Every variant is loaded under the same file name, so the folder alone tells the copies
       apart. */
    snprintf(lib_path, sizeof lib_path, "%s/libmovra_hand.so", bin);
    copy_file(from, lib_path);
    /* Each copy reports its own minor, read from its own folder. */
    snprintf(conf, sizeof conf, "%s/mh_stub.conf", bin);
    char conf_text[64];
    /* Gives 10, 11, 12 and 13 in table order. A library that read another copy's conf would report
       the wrong minor below. */
    snprintf(conf_text, sizeof conf_text, "abi_minor=%zu\n", v + 10);
    write_file(conf, conf_text);
    snprintf(hand_file, sizeof hand_file, "%s/stub.hand", hands);
    write_file(hand_file, "# probe and flex\njoint ts probe timestamp\njoint flex flex index\n");

    /* RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
       keeps one variant's symbols from being used to resolve another's. */
    void* lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
    CHECK(lib != NULL);
    if (!lib) {
      fprintf(stderr, "%s\n", dlerror());
      continue;
    }
    MhAbiVersionMajorFn major = (MhAbiVersionMajorFn)lookup(lib, "mh_abi_version_major");
    MhAbiVersionMinorFn minor = (MhAbiVersionMinorFn)lookup(lib, "mh_abi_version_minor");
    CHECK(major && major() == 2);
    CHECK(minor && minor() == v + 10);
    /* Compares presence with the table in both directions, so an unexpected export fails just as a
       missing one does. */
    CHECK((dlsym(lib, "mh_engine_skeleton_node_count") != NULL) == (variant->pose_symbols >= 2));
    CHECK((dlsym(lib, "mh_engine_skeleton_node_name") != NULL) == (variant->pose_symbols >= 2));
    CHECK((dlsym(lib, "mh_engine_get_last_skeleton_pose") != NULL) == (variant->pose_symbols == 3));
    CHECK((dlsym(lib, "mh_engine_joint_count") != NULL) == variant->has_joint_count);
    CHECK((dlsym(lib, "mh_calibrator_result_yaml") != NULL) == variant->has_yaml);
    /* Internal helpers stay hidden. */
    CHECK(dlsym(lib, "engine_step") == NULL && dlsym(lib, "load_conf") == NULL);
    char resources[4400];
    snprintf(resources, sizeof resources, "%s/resources", dir);
    if (strcmp(variant->variant, "full") == 0) step_once(lib, resources);
    dlclose(lib);
  }
  char command[200];
  snprintf(command, sizeof command, "rm -rf '%s'", root);
  /* A cleanup that fails counts as a failure too, so this has to come before the total is printed. */
  if (system(command) != 0) ++failures;
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
