/* Texts from a package and from the configuration on the user's terminal,
 * from C against the shared library: the stand-in hand package's capture
 * prompts carry ESC, OSC, BEL and C1 controls (its stage ids may not: they
 * are identifiers, and a package whose ids hold them is refused), and the
 * hand target's name carries them too (the identifier rules accept it).
 * A blocking run draws the capture prompts, which the operator answers, and
 * the calibration's job lines on standard error, a pseudo-terminal the
 * program reads: every such text arrives escaped, and no raw control byte
 * reaches the terminal (the library writes no escape of its own here, as
 * NO_COLOR is set). */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"
#include "stand_in_hand.h"

const char* pkg_seam_begin(void);
void pkg_seam_end(void);
int pkg_seam_write_stub_zip_with(const char* relative, int nocal, const char* key, const char* value);
int console_pty_begin(void);
void console_pty_answer(const char* line);
size_t console_pty_read(char* drawn, size_t* used, size_t capacity, long wait_ms);
void console_pty_end(void);
void* test_thread_start(int (*body)(void*), void* arg);
void test_thread_join(void* thread);

/* The package's calibration manifest: a prompt that moves the cursor up,
 * clears the screen, retitles the window (OSC ... BEL) and opens a C1 CSI,
 * and one that opens a C1 OSC ended by a C1 ST. */
static const char kManifest[] =
    "{\"kind\":\"calibration\",\"id\":\"stub.hand.calibrate\",\"version\":\"1.0.0\","
    "\"calibration_workflow\":{\"stages\":["
    "{\"id\":\"open\",\"prompt\":\"Open \\u001b[1A\\u001b[2J\\u001b]0;title\\u0007 \\u009b31m flat\"},"
    "{\"id\":\"fist\",\"prompt\":\"Make a fist \\u009d0;x\\u009c\",\"sample_count\":2}]}}";

/* The target's name holds the same kinds of bytes. */
static const char kConfig[] =
    "{\"devices\":[{\"type\":\"glove\",\"name\":\"main\",\"side\":\"right\","
    "\"connection\":{\"kind\":\"external\"}}],"
    "\"targets\":[{\"type\":\"hand\",\"name\":\"r\\u001b[2J\\u001b]0;title\\u0007\\u009b\","
    "\"side\":\"right\",\"source\":{\"type\":\"glove\",\"name\":\"main\"},"
    "\"algorithms\":[{\"id\":\"stub.hand\"}]}],"
    "\"algorithms\":{\"calibration\":{\"operator_id\":\"console-texts\"}}}";

/* What the escaped texts look like on the terminal. */
static const char* const kShown[] = {
    "open: Open \\u{1b}[1A\\u{1b}[2J\\u{1b}]0;title\\u{7} \\u{9b}31m flat",
    "fist: Make a fist \\u{9d}0;x\\u{9c}",
    "[Calibration] glove.main.right -> hand.r\\u{1b}[2J\\u{1b}]0;title\\u{7}\\u{9b}.right ",
};

static char drawn[1 << 20];
static size_t drawn_length;

static int run_forever(void* sdk) { return (int)movra_sdk_run_forever(*(movra_sdk_handle*)sdk); }

/* The offset of the first byte that a terminal takes as a control: a C0
 * byte other than CR and LF, DEL, a C1 control (U+0080 to U+009F) as UTF-8,
 * or a byte 0x80 to 0x9F outside any UTF-8 sequence; -1 when there is none. */
static long first_control(const char* text, size_t length) {
  const unsigned char* bytes = (const unsigned char*)text;
  size_t i = 0;
  while (i < length) {
    const unsigned char b = bytes[i];
    if (b < 0x80) {
      if ((b < 0x20 && b != '\r' && b != '\n') || b == 0x7f) return (long)i;
      ++i;
      continue;
    }
    const size_t n = b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 1;
    if (n == 1 && b <= 0x9f) return (long)i;
    if (b == 0xc2 && i + 1 < length && bytes[i + 1] <= 0x9f) return (long)i;
    i += n;
  }
  return -1;
}

/* Whether a calibration job line said "completed". */
static int calibrated(void) {
  const char* line = strstr(drawn, "[Calibration] ");
  return line != NULL && strstr(line, " completed") != NULL;
}

int main(void) {
  CHECK(pkg_seam_begin() != NULL);
  CHECK(pkg_seam_write_stub_zip_with("hostile.zip", 0, "calibration_manifest", kManifest) == 1);
  CHECK(install_scratch_archive("hostile.zip"));
  /* The console is set up before the instance exists and taken down after
   * it is gone: its variables are read by the instance's threads. */
  CHECK(console_pty_begin() == 1);
  movra_sdk_handle sdk = create_instance(kConfig);
  CHECK(sdk != 0);
  if (sdk == 0) {
    console_pty_end();
    return check_exit_code();
  }

  CHECK(movra_sdk_start(sdk) == MOVRA_STATUS_OK);
  void* runner = test_thread_start(run_forever, &sdk);
  CHECK(runner != NULL);

  /* Frames flow; the operator answers each prompt once, until the
   * calibration's job line says it completed. */
  int answered = 0;
  for (int i = 0; i < 30000 && !calibrated(); ++i) {
    (void)write_hand_frame(sdk, "glove.main.right", i);
    (void)console_pty_read(drawn, &drawn_length, sizeof drawn, 2);
    if (occurrences(drawn, "Press Enter to begin...") > answered) {
      console_pty_answer("\n");
      ++answered;
    }
  }
  const int done = calibrated();
  CHECK(movra_sdk_request_stop(sdk) == MOVRA_STATUS_OK);
  test_thread_join(runner);
  const movra_status destroyed = movra_sdk_destroy(&sdk);
  while (console_pty_read(drawn, &drawn_length, sizeof drawn, 50) > 0) {
  }
  console_pty_end();
  CHECK(destroyed == MOVRA_STATUS_OK);

  const long control = first_control(drawn, drawn_length);
  int shown = 1;
  for (size_t i = 0; i < sizeof kShown / sizeof kShown[0]; ++i)
    shown = shown && strstr(drawn, kShown[i]) != NULL;
  if (!done || control >= 0 || !shown) {
    fprintf(stderr, "%d prompts answered, first control byte at %ld; the terminal showed:\n", answered,
            control);
    for (size_t i = 0; i < drawn_length; ++i) {
      const unsigned char b = (unsigned char)drawn[i];
      if (b == '\n' || (b >= 0x20 && b < 0x7f))
        fputc(b, stderr);
      else if (b != '\r')
        fprintf(stderr, "<%02x>", b);
    }
    fputc('\n', stderr);
  }
  CHECK(done);
  CHECK(answered == 2);
  CHECK(control < 0);
  CHECK(shown);
  pkg_seam_end();
  return check_exit_code();
}
