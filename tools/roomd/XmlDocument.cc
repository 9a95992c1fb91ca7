#include "tools/roomd/XmlDocument.h"

#include <stdint.h>

namespace roomd {
namespace {

bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at `at`; 0 bytes when it is not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t* codePoint) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A cursor over the text; every read is bounds-checked.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }
  bool StartsWith(std::string_view prefix) const {
    return text_.substr(at_, prefix.size()) == prefix;
  }
  void Skip(size_t count) { at_ += count; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[at_])) ++at_;
  }
  // Moves past the next `terminator`; false when there is none.
  bool SkipPast(std::string_view terminator, std::string_view* skipped) {
    const size_t found = text_.find(terminator, at_);
    if (found == std::string_view::npos) return false;
    if (skipped != nullptr) *skipped = text_.substr(at_, found - at_);
    at_ = found + terminator.size();
    return true;
  }
  bool ReadName(std::string* name) {
    if (AtEnd() || !IsNameStart(text_[at_])) return false;
    const size_t start = at_;
    while (!AtEnd() && IsNameChar(text_[at_])) ++at_;
    name->assign(text_.substr(start, at_ - start));
    return true;
  }
  // Reads a reference after its '&' up to and including ';', appending what
  // it stands for.
  bool ReadReference(std::string* out) {
    const size_t end = text_.find(';', at_);
    if (end == std::string_view::npos || end - at_ > 12) return false;
    const std::string_view body = text_.substr(at_, end - at_);
    at_ = end + 1;
    if (body == "lt") return out->push_back('<'), true;
    if (body == "gt") return out->push_back('>'), true;
    if (body == "amp") return out->push_back('&'), true;
    if (body == "quot") return out->push_back('"'), true;
    if (body == "apos") return out->push_back('\''), true;
    if (body.size() < 2 || body[0] != '#') return false;
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    uint32_t value = 0;
    for (char d : digits) {
      uint32_t digit = 0;
      if (d >= '0' && d <= '9') {
        digit = static_cast<uint32_t>(d - '0');
      } else if (hex && d >= 'a' && d <= 'f') {
        digit = static_cast<uint32_t>(d - 'a' + 10);
      } else if (hex && d >= 'A' && d <= 'F') {
        digit = static_cast<uint32_t>(d - 'A' + 10);
      } else {
        return false;
      }
      value = value * (hex ? 16 : 10) + digit;
      if (value > 0x10FFFF) return false;
    }
    if (!IsXmlChar(value)) return false;
    AppendUtf8(value, out);
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

const std::string* XmlElement::FindAttribute(std::string_view attributeName) const {
  for (const auto& attribute : attributes) {
    if (attribute.first == attributeName) return &attribute.second;
  }
  return nullptr;
}

const XmlElement* XmlDocument::FindChild(const XmlElement& parent, std::string_view name) const {
  for (size_t child : parent.children) {
    if (elements_[child].name == name) return &elements_[child];
  }
  return nullptr;
}

bool IsXmlText(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t c = 0;
    const size_t length = DecodeUtf8(text, at, &c);
    if (length == 0 || !IsXmlChar(c)) return false;
    at += length;
  }
  return true;
}

std::string EscapeXmlAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool XmlDocument::Parse(std::string_view text, std::string* error) {
  elements_.clear();
  const auto fail = [&](const char* why) {
    elements_.clear();
    *error = why;
    return false;
  };
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!IsXmlText(text)) return fail("not UTF-8 XML text");

  Reader in(text);
  // Comments, processing instructions and white space, where XML allows them
  // between markup. False on a fault.
  const auto skipMisc = [&](bool* sawElementStart) -> bool {
    *sawElementStart = false;
    for (;;) {
      in.SkipSpace();
      if (in.AtEnd()) return true;
      if (in.StartsWith("<!--")) {
        in.Skip(4);
        std::string_view body;
        if (!in.SkipPast("-->", &body) || body.find("--") != std::string_view::npos ||
            (!body.empty() && body.back() == '-')) {
          return false;
        }
      } else if (in.StartsWith("<?")) {
        in.Skip(2);
        std::string target;
        if (!in.ReadName(&target)) return false;
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l') {
          return false;  // a declaration only at the very start
        }
        if (!in.SkipPast("?>", nullptr)) return false;
      } else if (in.Peek() == '<') {
        *sawElementStart = true;
        return true;
      } else {
        return false;
      }
    }
  };

  if (in.StartsWith("<?xml") && text.size() > 5 && IsSpace(text[5])) {
    in.Skip(5);
    std::string_view declaration;
    if (!in.SkipPast("?>", &declaration)) return fail("unterminated XML declaration");
    if (declaration.find("version") == std::string_view::npos) {
      return fail("XML declaration without a version");
    }
    const size_t encoding = declaration.find("encoding");
    if (encoding != std::string_view::npos) {
      std::string_view value = declaration.substr(encoding + 8);
      const size_t quote = value.find_first_of("\"'");
      if (quote == std::string_view::npos) return fail("bad encoding in the XML declaration");
      value.remove_prefix(quote + 1);
      std::string name(value.substr(0, value.find_first_of("\"'")));
      for (char& c : name) c = static_cast<char>(c | 0x20);
      if (name != "utf-8") return fail("an encoding other than UTF-8");
    }
  }

  bool atElement = false;
  if (!skipMisc(&atElement)) {
    return fail(in.StartsWith("<!DOCTYPE") ? "a DOCTYPE" : "bad markup before the root");
  }
  if (!atElement) return fail("no root element");

  // Parses a start tag at '<'; pushes the element. `selfClosed` tells whether
  // it ended with "/>".
  std::vector<size_t> open;
  const auto readStartTag = [&](bool* selfClosed) -> bool {
    in.Skip(1);
    if (elements_.size() >= kMaxElements) return false;
    XmlElement element;
    if (!in.ReadName(&element.name)) return false;
    for (;;) {
      const bool spaced = IsSpace(in.Peek());
      in.SkipSpace();
      if (in.StartsWith("/>")) {
        in.Skip(2);
        *selfClosed = true;
        break;
      }
      if (in.Peek() == '>') {
        in.Skip(1);
        *selfClosed = false;
        break;
      }
      std::string attributeName;
      if (!spaced || !in.ReadName(&attributeName)) return false;
      in.SkipSpace();
      if (in.Peek() != '=') return false;
      in.Skip(1);
      in.SkipSpace();
      const char quote = in.Peek();
      if (quote != '"' && quote != '\'') return false;
      in.Skip(1);
      std::string value;
      for (;;) {
        if (in.AtEnd()) return false;
        const char c = in.Peek();
        if (c == quote) {
          in.Skip(1);
          break;
        }
        if (c == '<') return false;
        in.Skip(1);
        if (c == '&') {
          if (!in.ReadReference(&value)) return false;
        } else if (c == '\r') {
          // Line ends normalise to one newline, which reads as a space.
          if (in.Peek() == '\n') in.Skip(1);
          value.push_back(' ');
        } else if (c == '\t' || c == '\n') {
          value.push_back(' ');
        } else {
          value.push_back(c);
        }
      }
      if (element.FindAttribute(attributeName) != nullptr) return false;
      element.attributes.emplace_back(std::move(attributeName), std::move(value));
    }
    const size_t index = elements_.size();
    if (!open.empty()) elements_[open.back()].children.push_back(index);
    elements_.push_back(std::move(element));
    if (!*selfClosed) open.push_back(index);
    return true;
  };

  bool selfClosed = false;
  if (!readStartTag(&selfClosed)) return fail("bad start tag");
  while (!open.empty()) {
    if (in.AtEnd()) return fail("unclosed element");
    if (in.StartsWith("</")) {
      in.Skip(2);
      std::string name;
      if (!in.ReadName(&name) || name != elements_[open.back()].name) {
        return fail("mismatched end tag");
      }
      in.SkipSpace();
      if (in.Peek() != '>') return fail("bad end tag");
      in.Skip(1);
      open.pop_back();
    } else if (in.StartsWith("<!--")) {
      in.Skip(4);
      std::string_view body;
      if (!in.SkipPast("-->", &body) || body.find("--") != std::string_view::npos ||
          (!body.empty() && body.back() == '-')) {
        return fail("bad comment");
      }
    } else if (in.StartsWith("<![CDATA[")) {
      in.Skip(9);
      if (!in.SkipPast("]]>", nullptr)) return fail("unterminated CDATA section");
    } else if (in.StartsWith("<?")) {
      in.Skip(2);
      std::string target;
      if (!in.ReadName(&target) || !in.SkipPast("?>", nullptr)) {
        return fail("bad processing instruction");
      }
    } else if (in.StartsWith("<!")) {
      return fail("bad markup declaration");
    } else if (in.Peek() == '<') {
      if (static_cast<int>(open.size()) >= kMaxDepth) return fail("elements nested too deep");
      if (!readStartTag(&selfClosed)) return fail("bad start tag");
    } else if (in.Peek() == '&') {
      in.Skip(1);
      std::string ignored;
      if (!in.ReadReference(&ignored)) return fail("bad reference");
    } else {
      if (in.StartsWith("]]>")) return fail("']]>' in character data");
      in.Skip(1);
    }
  }
  if (!skipMisc(&atElement)) return fail("bad markup after the root");
  if (atElement || !in.AtEnd()) return fail("content after the root element");
  return true;
}

}  // namespace roomd
