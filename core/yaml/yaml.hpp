#pragma once
// YAML documents (calibration records, bone configurations) read into and
// written from the system's JSON values.
//
// Reading types plain scalars by the YAML 1.2 core schema ("5" an integer,
// "5.0" a float, "true" a boolean, "~" and "null" null, "yes" a text) and
// keeps every quoted scalar a text. Record files are disk input, so anchors
// and aliases (a few lines of nested aliases expand to gigabytes), repeated
// keys and keys that are not texts are refused, and nesting is bounded as the
// JSON reader bounds it.
//
// Writing is block style with the keys of every mapping in byte order; a
// text is quoted whenever its plain form could read as anything else under
// YAML 1.2 or YAML 1.1 ("yes", "off", "~", "0x1F", "12:30", ...), so any
// reader of either version gets the text back.
#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace movra::yaml {

struct ReadError {
  std::string description;  // e.g. "duplicate key `a`"
  json::Position position;  // line from 1, column in bytes from 1
  // "<description> at line <line> column <column>".
  std::string message() const;
};

// Reads the one document of `text` (an empty text, or one of comments only,
// is null). A second document is an error ("more than one document").
// Descriptions of this reader: "aliases are not allowed", "duplicate key
// `{}`", "mapping key must be a string", "recursion limit exceeded",
// "unsupported tag `{}`", "more than one document", "invalid utf-8",
// "number out of range"; syntax faults carry yaml-cpp's description.
std::expected<json::Value, ReadError> read(std::string_view text);

// read, for files that must hold exactly one document: an empty text or one
// of comments only fails with "no document".
std::expected<json::Value, ReadError> read_document(std::string_view text);

struct WriteError {
  std::string message;  // "text is not valid utf-8", "value has no yaml form"
};

// The document text of `value`, ending in a line feed. Floats are written so
// that they read back as floats ("5.0", "-0.0", ".inf").
std::expected<std::string, WriteError> write(const json::Value& value);

}  // namespace movra::yaml
