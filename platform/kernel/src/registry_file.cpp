// The registry file: a text form of our own that round-trips every value exactly.
//
//   ; comment
//   [\REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\Name]
//   "Buffer Size In Samples"=dword:00000200
//   "DisplayName"=sz:"Orvane"
//   "Blob"=hex(3):00ff10
//
// Every non-volatile key is listed (empty ones too), parents first. `dword:` is used for a
// four-byte REG_DWORD, `sz:`/`expand_sz:` for a string with exactly one terminator and no other
// null; anything else is `hex(type):` with the raw bytes. In names and strings, '%', '"', '[', ']'
// and every code unit outside printable ASCII are written %XXXX (four hex digits of the UTF-16
// unit).
#include <cstring>
#include <stdexcept>

#include "registry_tree.h"

namespace kern {

namespace {

// Digits are written in lower case only; hex_digits on reading also accepts upper case.
constexpr char kHex[] = "0123456789abcdef";

// Each UTF-16 unit outside printable ASCII, and each of the four reserved characters, becomes '%'
// and four hex digits, most significant first; U+00E9 is written %00e9 and '%' itself is written
// %0025. A surrogate pair is written as two separate escapes.
void put_escaped(std::string& out, std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F && c != u'%' && c != u'"' && c != u'[' && c != u']') {
      out += char(c);
      continue;
    }
    out += '%';
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  }
}

// Two lower-case digits per byte, high nibble first, with no separators: bytes 00 ff 10 become
// "00ff10".
void put_hex(std::string& out, const std::vector<uint8_t>& data) {
  for (uint8_t byte : data) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

// The string a REG_SZ-like value holds, when the `sz:` form reproduces its bytes exactly.
bool as_plain_string(const reg::Value& value, std::u16string* out) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
  // Data that is odd in length, or shorter than one unit, cannot be a terminated UTF-16 string, so
  // such a value is written in the hex form.
  if (value.data.size() < 2 || value.data.size() % 2 != 0) return false;
  std::u16string text(value.data.size() / 2, u'\0');
  std::memcpy(text.data(), value.data.data(), value.data.size());
  // Only data that ends in exactly one null unit and has no null before it qualifies, because
  // string_bytes appends exactly one terminator on reading. "A" stored as 41 00 00 00 passes; 41
  // 00 00 00 00 00 stays hex.
  if (text.back() != 0) return false;
  text.pop_back();
  if (text.find(u'\0') != std::u16string::npos) return false;
  *out = std::move(text);
  return true;
}

void put_value(std::string& out, const reg::Value& value) {
  out += '"';
  put_escaped(out, value.name);
  out += "\"=";
  std::u16string text;
  // A REG_DWORD of any other length goes to the hex form, so its bytes come back unchanged.
  if (value.type == REG_DWORD && value.data.size() == 4) {
    uint32_t v;
    // The bytes are read in host order, and parse_value copies them back the same way. So data 00
    // 02 00 00 on a little-endian host prints as 00000200 and reloads as the same four bytes.
    std::memcpy(&v, value.data.data(), 4);
    out += "dword:";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  } else if (as_plain_string(value, &text)) {
    out += value.type == REG_SZ ? "sz:\"" : "expand_sz:\"";
    put_escaped(out, text);
    out += '"';
  } else {
    // The numeric type is written in decimal, the form LineParser::decimal reads back.
    out += "hex(" + std::to_string(value.type) + "):";
    put_hex(out, value.data);
  }
  out += '\n';
}

void put_key(std::string& out, const reg::Key& key) {
  // Returning here drops the key's values and its whole subtree from the file.
  if (key.is_volatile) return;
  out += '[';
  // The header holds the full path, so the reader places each key without nesting. It is written
  // before the recursion into children, which puts every parent ahead of its subkeys.
  put_escaped(out, key.full_name());
  out += "]\n";
  for (const reg::Value& value : key.values) put_value(out, value);
  // Subkeys come out in map order, keyed by the folded name.
  for (const auto& [folded, child] : key.subkeys) put_key(out, *child);
}

// Reads one line of the file; every failure names the file and the line.
class LineParser {
 public:
  LineParser(std::string_view line, const std::string& file, size_t number)
      : rest_(line), file_(file), number_(number) {}

  // The message carries the file name and the one-based line number that registry_from_text passes
  // in.
  [[noreturn]] void fail(const std::string& what) const {
    throw RegistryFileError("registry file " + file_ + " line " + std::to_string(number_) + ": " +
                             what);
  }
  // The prefix is consumed only on a match, so callers can try several forms in turn.
  bool take(std::string_view prefix) {
    if (rest_.substr(0, prefix.size()) != prefix) return false;
    rest_.remove_prefix(prefix.size());
    return true;
  }
  void expect(std::string_view prefix) {
    if (!take(prefix)) fail("expected '" + std::string(prefix) + "'");
  }
  void expect_end() const {
    if (!rest_.empty()) fail("unexpected text '" + std::string(rest_) + "'");
  }
  // Reads exactly `count` digits and no more; at most eight fit in the result.
  uint32_t hex_digits(size_t count) {
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) {
      if (rest_.empty()) fail("truncated hex number");
      v = v << 4 | digit(rest_.front());
      rest_.remove_prefix(1);
    }
    return v;
  }
  // Text up to `end`, with %XXXX escapes decoded.
  std::u16string escaped(char end) {
    std::u16string out;
    for (;;) {
      // Reaching the end of the line before `end` fails, so a name or string cannot span lines.
      if (rest_.empty()) fail(std::string("missing closing '") + end + "'");
      const char c = rest_.front();
      rest_.remove_prefix(1);
      if (c == end) return out;
      // A '%' must be followed by exactly four hex digits. Any other byte becomes one UTF-16 unit
      // of the same value, so unescaped text reads back unchanged only when it is ASCII.
      out += c == '%' ? char16_t(hex_digits(4)) : char16_t(static_cast<unsigned char>(c));
    }
  }
  std::vector<uint8_t> hex_bytes() {
    // Checked before decoding, so no partial vector is built. The hex form runs to the end of the
    // line, and an empty tail gives zero-length data.
    if (rest_.size() % 2 != 0) fail("odd number of hex digits");
    std::vector<uint8_t> out;
    while (!rest_.empty()) out.push_back(uint8_t(hex_digits(2)));
    return out;
  }
  ULONG decimal(char end) {
    uint64_t v = 0;
    size_t digits = 0;
    // The loop stops once v passes the 32-bit range, so v never overflows 64 bits. For
    // "4294967296)" it reaches 4294967296, stops and fails.
    while (!rest_.empty() && rest_.front() >= '0' && rest_.front() <= '9' && v <= 0xFFFFFFFFu) {
      v = v * 10 + uint64_t(rest_.front() - '0');
      rest_.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || v > 0xFFFFFFFFu) fail("bad value type");
    // The terminator must follow the digits directly: "3)" gives 3, while "3 )" fails.
    expect(std::string_view(&end, 1));
    return ULONG(v);
  }

 private:
  uint32_t digit(char c) const {
    if (c >= '0' && c <= '9') return uint32_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint32_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint32_t(c - 'A' + 10);
    fail(std::string("bad hex digit '") + c + "'");
  }

  std::string_view rest_;
  // Held by reference, so the file name must outlive the parser; registry_from_text makes a new
  // parser for each line.
  const std::string& file_;
  size_t number_;
};

std::vector<uint8_t> string_bytes(const std::u16string& text) {
  // One extra zeroed unit serves as the terminator: "ab" becomes six bytes with the last two zero,
  // the shape as_plain_string accepts.
  std::vector<uint8_t> out((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(out.data(), text.data(), text.size() * sizeof(char16_t));
  return out;
}

// Each value goes to the key of the most recent section line, stamped with the machine time the
// caller passes.
void parse_value(LineParser& line, reg::Key& key, int64_t now) {
  line.expect("\"");
  const std::u16string name = line.escaped('"');
  line.expect("=");
  if (line.take("dword:")) {
    const uint32_t v = line.hex_digits(8);
    line.expect_end();
    std::vector<uint8_t> data(4);
    std::memcpy(data.data(), &v, 4);
    key.set_value(name, REG_DWORD, std::move(data), now);
  } else if (line.take("sz:\"")) {
    const std::u16string text = line.escaped('"');
    line.expect_end();
    key.set_value(name, REG_SZ, string_bytes(text), now);
  } else if (line.take("expand_sz:\"")) {
    const std::u16string text = line.escaped('"');
    line.expect_end();
    key.set_value(name, REG_EXPAND_SZ, string_bytes(text), now);
  } else if (line.take("hex(")) {
    const ULONG type = line.decimal(')');
    line.expect(":");
    key.set_value(name, type, line.hex_bytes(), now);
  } else {
    line.fail("unknown value form");
  }
}

}  // namespace

// The root key itself gets no section. Output starts with its subkeys, after one comment line that
// the reader skips.
std::string registry_to_text(const RegistryState& state) {
  std::string out = "; registry of an emulated machine\n";
  for (const auto& [folded, child] : state.root->subkeys) put_key(out, *child);
  return out;
}

void registry_from_text(RegistryState& state, std::string_view text, const std::string& file_name) {
  std::shared_ptr<reg::Key> key;
  size_t number = 0;
  while (!text.empty()) {
    // A last line with no '\n' gives npos, which both substr and the prefix removal treat as the
    // rest of the text.
    const size_t cut = text.find('\n');
    std::string_view raw = text.substr(0, cut);
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
    // Counted before blank and comment lines are skipped, so error messages match the file's own
    // line numbers.
    ++number;
    // One trailing '\r' is removed, so files with CRLF endings parse the same way.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty() || raw.front() == ';') continue;

    LineParser line(raw, file_name, number);
    if (line.take("[")) {
      const std::u16string path = line.escaped(']');
      line.expect_end();
      try {
        // An invalid_argument from a bad path becomes a line error. The key returned here stays
        // current for the value lines that follow.
        key = state.make(path);
      } catch (const std::invalid_argument&) {
        line.fail("bad key name");
      }
      continue;
    }
    // A value line before any section line has no key to go to.
    if (!key) line.fail("value before the first [key]");
    parse_value(line, *key, state.now());
  }
}

}  // namespace kern
