/*
 * Assembles debug text by plain appending, with one helper that shifts the later lines of a value
 * by four spaces, so indentation deepens by one step for each enclosing alternate form.
 */
#include "fanleaf/debug_form.h"

namespace fanleaf::debug {
namespace {

// The first line is left alone because the caller has already written its indent or label: "a\nb"
// becomes "a\n    b".
std::string indented(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  return out;
}

}  // namespace

std::string struct_form(bool alternate, std::string_view name, std::initializer_list<Field> fields) {
  std::string out(name);
  // Without fields both modes give the bare name, with no braces.
  if (fields.size() == 0) return out;
  if (alternate) {
    out.append(" {\n");
    for (const Field& f : fields) {
      out.append("    ");
      out.append(f.name);
      out.append(": ");
      out.append(indented(f.value));
      out.append(",\n");
    }
    out.append("}");
  } else {
    out.append(" { ");
    bool first = true;
    for (const Field& f : fields) {
      if (!first) out.append(", ");
      first = false;
      out.append(f.name);
      out.append(": ");
      out.append(f.value);
    }
    out.append(" }");
  }
  return out;
}

std::string tuple_form(bool alternate, std::string_view name, std::string_view value) {
  std::string out(name);
  if (alternate) {
    out.append("(\n    ");
    out.append(indented(value));
    out.append(",\n)");
  } else {
    out.append("(");
    out.append(value);
    out.append(")");
  }
  return out;
}

}  // namespace fanleaf::debug
