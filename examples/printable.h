/* printable.h: how the example programs print texts from outside (a
 * glove's serial number and model, a package's stage ids and prompts, joint
 * names, the JSON values of topics, the SDK's refusals and their details).
 * Such a text may hold control characters (C0, DEL, the C1 controls
 * U+0080 to U+009F) that a terminal takes as commands, or bytes that are
 * not UTF-8, so every example writes it in the form the SDK writes its own
 * messages in: a control character (and U+2028, U+2029) as \u{hex}, a byte
 * that is not part of well-formed UTF-8 as \x and two hex digits; any other
 * text, UTF-8 included, is kept as it is. */
#ifndef MOVRA_EXAMPLES_PRINTABLE_H
#define MOVRA_EXAMPLES_PRINTABLE_H

#include <movra/movra.h>
#include <stdio.h>
#include <string.h>

/* The length of the well-formed UTF-8 sequence that `text` (`length` bytes)
 * begins with, its value in *code; 0 when it begins with no such sequence
 * (a stray byte, an overlong form, a surrogate, a value past U+10FFFF, or a
 * sequence the text ends inside). */
static inline size_t utf8_sequence(const unsigned char* text, size_t length, unsigned long* code) {
  const unsigned char lead = text[0];
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  /* The sequence's size from its lead byte, and the least value of that size. */
  const size_t size = lead >= 0xc2 && lead <= 0xdf   ? 2
                      : lead >= 0xe0 && lead <= 0xef ? 3
                      : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                     : 0;
  const unsigned long least = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
  unsigned long value = lead & (0x7fu >> size);
  if (size == 0 || size > length) return 0;
  for (size_t i = 1; i < size; ++i) {
    if ((text[i] & 0xc0u) != 0x80) return 0;
    value = value << 6 | (text[i] & 0x3fu);
  }
  if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  *code = value;
  return size;
}

/* Appends the printable form of `text` (`length` bytes) to `out`, a
 * NUL-terminated text in `capacity` bytes. What does not fit is left out,
 * an escape whole. */
static inline void append_printable(char* out, size_t capacity, const char* text, size_t length) {
  const unsigned char* bytes = (const unsigned char*)text;
  size_t used = strlen(out);
  for (size_t at = 0; at < length;) {
    unsigned long code = 0;
    const size_t size = utf8_sequence(bytes + at, length - at, &code);
    char unit[16];
    size_t unit_length = size;
    if (size == 0) {
      unit_length = (size_t)snprintf(unit, sizeof unit, "\\x%02x", bytes[at]);
    } else if (code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029) {
      unit_length = (size_t)snprintf(unit, sizeof unit, "\\u{%lx}", code);
    } else {
      memcpy(unit, bytes + at, size);
    }
    if (used + unit_length >= capacity) break;
    memcpy(out + used, unit, unit_length);
    used += unit_length;
    out[used] = '\0';
    at += size == 0 ? 1 : size;
  }
}

/* The printable form of `text` in `out` (`capacity` bytes), for printf. */
static inline const char* printable(const char* text, size_t length, char* out, size_t capacity) {
  out[0] = '\0';
  append_printable(out, capacity, text, length);
  return out;
}

/* A refusal on standard error: "PROGRAM: WHAT failed (status N): " and the
 * last error, then, when the failure carries details (what was asked for
 * and what there is instead, a store's error code, ...), a second line
 * "PROGRAM: details: " and their JSON. */
static inline void print_refusal(const char* program, const char* what, movra_status status) {
  char message[1024], details[4096], shown[4 * sizeof details];
  size_t required = 0;
  if (movra_sdk_last_error(message, sizeof message, &required) != MOVRA_STATUS_OK)
    snprintf(message, sizeof message, "(a message of %zu bytes)", required);
  fprintf(stderr, "%s: %s failed (status %d): %s\n", program, what, (int)status,
          printable(message, strlen(message), shown, sizeof shown));
  movra_json_output_buffer output = MOVRA_JSON_OUTPUT_BUFFER_INIT(details, sizeof details);
  const movra_status read = movra_sdk_last_error_details(&output);
  if (read == MOVRA_STATUS_OK)
    fprintf(stderr, "%s: details: %s\n", program, printable(details, output.length, shown, sizeof shown));
  else if (read == MOVRA_STATUS_BUFFER_TOO_SMALL)
    fprintf(stderr, "%s: details of %zu bytes\n", program, output.length);
}

#endif
