// The fixed-shape fast reader: the pose line as the glove itself sends it,
// read straight from its bytes without building a JSON document, taking only
// what the general path (decoder.cpp) would take, with the same values.
#include "glove/decoder/fixed_shape_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/json/utf8.hpp"
#include "core/text/ascii_case.hpp"

namespace movra {
namespace decoder_detail {
namespace {

// The line as the glove sends it, read without building a document:
// {"t":..,"h":..,"ts":..,"fsq":[five entries of nine],"imu":[seven]}, the
// keys in any order. The reader gives up (and the caller goes through the
// JSON reader) on anything else: another key or form, a key given twice, an
// escape, a number the JSON reader would give another kind, a value the full
// path would refuse. So it only accepts what the full path accepts, with
// the same values.
class FastFrameReader {
 public:
  struct Number {
    enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
    Kind kind = Kind::floating;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
    [[nodiscard]] double as_double() const noexcept {
      switch (kind) {
        case Kind::unsigned_integer:
          return static_cast<double>(u);
        case Kind::signed_integer:
          return static_cast<double>(i);
        case Kind::floating:
          break;
      }
      return d;
    }
  };

  std::string_view type;
  std::string_view hand;
  std::optional<double> seconds;
  std::array<FingerSample, 5> samples{};
  bool imu_seen = false;
  std::array<Number, 7> imu{};

  explicit FastFrameReader(std::string_view text) noexcept
      : p_(text.data()), end_(text.data() + text.size()) {}

  [[nodiscard]] bool read() noexcept {
    bool type_seen = false, hand_seen = false, fingers_seen = false;
    if (!take('{')) return false;
    for (bool first = true;; first = false) {
      if (!first && !take(',')) break;
      std::string_view key;
      if (!string(key) || !take(':')) return false;
      bool ok = false;
      if (key == "t") {
        ok = !std::exchange(type_seen, true) && string(type);
      } else if (key == "h") {
        ok = !std::exchange(hand_seen, true) && string(hand);
      } else if (key == "ts") {
        Number n;
        ok = !seconds && number(n);
        seconds = n.as_double();
      } else if (key == "fsq") {
        ok = !std::exchange(fingers_seen, true) && fingers();
      } else if (key == "imu") {
        ok = !std::exchange(imu_seen, true) && numbers(imu);
      }
      if (!ok) return false;
    }
    if (!take('}')) return false;
    space();
    return p_ == end_ && type_seen && hand_seen && fingers_seen;
  }

 private:
  void space() noexcept {
    while (p_ != end_ && text::is_json_whitespace(*p_)) ++p_;
  }
  bool take(char c) noexcept {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool string(std::string_view& out) noexcept {
    if (!take('"')) return false;
    const char* begin = p_;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    return true;
  }
  static bool digit(char c) noexcept { return text::is_ascii_digit(c); }
  bool number(Number& out) noexcept {
    space();
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const char* int_begin = p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && digit(*p_)) return false;
    } else if (digit(*p_)) {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    const auto digits = int_end_digits(int_begin);
    bool floating = false;
    if (p_ != end_ && *p_ == '.') {
      floating = true;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      floating = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (!floating) {
      // Integers well inside the JSON reader's integer kinds; longer ones
      // are left to it.
      if (digits > 18) return false;
      std::uint64_t u = 0;
      for (const char* d = int_begin; d != int_begin + digits; ++d)
        u = u * 10 + static_cast<unsigned>(*d - '0');
      if (!negative) {
        out.kind = Number::Kind::unsigned_integer;
        out.u = u;
        return true;
      }
      if (u != 0) {
        out.kind = Number::Kind::signed_integer;
        out.i = -static_cast<std::int64_t>(u);
        return true;
      }
      // "-0" is a double, as in the JSON reader.
    }
    const auto [ptr, ec] = std::from_chars(start, p_, out.d);
    if (ec != std::errc() || ptr != p_ || !std::isfinite(out.d)) return false;
    out.kind = Number::Kind::floating;
    return true;
  }
  std::size_t int_end_digits(const char* int_begin) const noexcept {
    return static_cast<std::size_t>(p_ - int_begin);
  }
  template <std::size_t N>
  bool numbers(std::array<Number, N>& out) noexcept {
    if (!take('[')) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0 && !take(',')) return false;
      if (!number(out[i])) return false;
    }
    return take(']');
  }
  // A valid flag the full path accepts: true, false or an integer.
  bool flag(bool& out) noexcept {
    space();
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    if (rest.starts_with("true")) {
      p_ += 4;
      out = true;
      return true;
    }
    if (rest.starts_with("false")) {
      p_ += 5;
      out = false;
      return true;
    }
    Number n;
    if (!number(n) || n.kind == Number::Kind::floating) return false;
    out = n.kind == Number::Kind::unsigned_integer ? n.u != 0 : n.i != 0;
    return true;
  }
  // Exactly five entries of nine: a valid flag, a position, a quaternion and
  // one more number.
  bool fingers() noexcept {
    if (!take('[')) return false;
    for (std::size_t finger = 0; finger < 5; ++finger) {
      if (finger > 0 && !take(',')) return false;
      if (!take('[')) return false;
      FingerSample& sample = samples[finger];
      if (!flag(sample.valid)) return false;
      // The ninth element is not read by the full path either; here it
      // must be a number.
      std::array<double, 8> values{};
      for (double& value : values) {
        Number n;
        if (!take(',') || !number(n)) return false;
        value = n.as_double();
      }
      if (!take(']')) return false;
      sample.position = micrometres_to_metres({values[0], values[1], values[2]});
      const auto q = unit_quaternion({values[3], values[4], values[5], values[6]});
      if (!q) return false;
      sample.orientation_wxyz = *q;
    }
    return take(']');
  }

  const char* p_;
  const char* end_;
};

// The IMU sample of a fast-read line; nullopt when the full path would
// reject it (it reads the rejection).
std::optional<GloveImuDecode> fast_imu(const FastFrameReader& reader) {
  using Kind = FastFrameReader::Number::Kind;
  if (!reader.imu_seen) return GloveImuDecode{GloveImuDecode::Absent{}};
  const auto& validity = reader.imu[0];
  if (validity.kind != Kind::unsigned_integer || validity.u > 1) return std::nullopt;
  std::array<std::int16_t, 6> axes{};
  for (std::size_t i = 1; i < 7; ++i) {
    const auto& axis = reader.imu[i];
    std::int64_t v = 0;
    if (axis.kind == Kind::unsigned_integer && axis.u <= 32767) {
      v = static_cast<std::int64_t>(axis.u);
    } else if (axis.kind == Kind::signed_integer && axis.i >= -32768) {
      v = axis.i;
    } else {
      return std::nullopt;
    }
    axes[i - 1] = static_cast<std::int16_t>(v);
  }
  return GloveImuDecode{GloveImuPayload{.valid = validity.u == 1,
                                        .gyroscope_raw = {axes[0], axes[1], axes[2]},
                                        .accelerometer_raw = {axes[3], axes[4], axes[5]}}};
}

bool accepted_type(std::string_view type) {
  return type == "p" || type == "o" || type == "pose" || type == "overview";
}

// The side of a fast-read "h" the full path accepts, or nullopt.
std::optional<GloveSide> fast_side(std::string_view hand) {
  const std::string_view text = text::trim_ascii_space(hand);
  if (text.size() != 1) return std::nullopt;
  if (text[0] == 'l' || text[0] == 'L') return GloveSide::Left;
  if (text[0] == 'r' || text[0] == 'R') return GloveSide::Right;
  return std::nullopt;
}

}  // namespace

std::optional<FixedShapeLine> read_fixed_shape_line(std::string_view text) noexcept {
  FastFrameReader reader(text);
  if (!reader.read() || !accepted_type(reader.type)) return std::nullopt;
  const auto side = fast_side(reader.hand);
  if (!side) return std::nullopt;
  auto imu = fast_imu(reader);
  if (!imu) return std::nullopt;
  return FixedShapeLine{*side, reader.seconds, reader.samples, std::move(*imu)};
}

}  // namespace decoder_detail

bool is_fixed_shape_pose_line(std::string_view line) noexcept {
  // The reader takes only what the JSON reader reads alike and skips only
  // the white space JSON allows; it leaves UTF-8 to this check.
  decoder_detail::FastFrameReader reader(line);
  if (!reader.read() || reader.type != "p") return false;
  try {
    return !json::utf8_fault(line).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace movra
