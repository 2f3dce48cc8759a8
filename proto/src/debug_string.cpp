/*
 * Turns a protobuf message into readable text by walking its descriptor through reflection, so the
 * field lists are not repeated here. A debug_string overload calls render, which runs a fresh
 * Renderer from indent 0 and takes its text. Inside the Renderer, control goes from message to
 * one_of or field_value for a field, on to singular or element for a value, and back to message
 * for a nested message. These methods append to one buffer, so the order of calls is the order of
 * the text.
 */
#include "proto/debug_string.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "naming.h"

namespace velkor::proto {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// NaN and the infinities have to return first: their to_chars text holds neither a point nor an
// "e", so the last step would turn "inf" into "inf.0". The value 2 comes out of to_chars as "2"
// and becomes "2.0", while "1e+30" stays as it is. A float arrives widened to double and shows the
// digits of the double: 0.1f reads 0.10000000149011612.
std::string render_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // A whole number still reads as a floating-point value.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Escaping line breaks keeps a string value from splitting a one-line rendering.
std::string quote(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(c)));
          quoted += escape;
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

class Renderer {
 public:
  explicit Renderer(Layout layout) : multi_line_(layout == Layout::kMultiLine) {}

  // Moves the buffer out, so it belongs after the last rendering call on this object.
  std::string take() { return std::move(out_); }

  // Fields come in the descriptor's order, which is that of their declaration, not of their tags.
  // Fields without presence are written even at their default value, so a 0 shows as 0.
  void message(const Message& message, int indent) {
    const auto& descriptor = *message.GetDescriptor();
    out_ += descriptor.name();
    bool any = false;
    for (int i = 0; i < descriptor.field_count(); ++i) {
      const FieldDescriptor& field = *descriptor.field(i);
      // Null for a proto3 optional field, whose oneof is synthetic; such a field goes through
      // field_value and its presence test instead.
      const OneofDescriptor* oneof = field.real_containing_oneof();
      // A oneof renders once, in the place of its first member.
      if (oneof != nullptr && oneof->field(0) != &field) continue;
      // The brace waits for the first field, so a message type without fields renders as its bare
      // name. In the one-line form the pieces for two fields are " {", " ", "index: 1", ", ",
      // "rate: 60" and " }".
      if (!any) out_ += " {";
      if (multi_line_) {
        newline(indent + 1);
      } else {
        out_ += any ? ", " : " ";
      }
      any = true;
      if (oneof != nullptr) {
        out_ += oneof->name() + ": ";
        one_of(message, *oneof, indent + 1);
      } else {
        out_ += field.name() + ": ";
        field_value(message, field, indent + 1);
      }
      if (multi_line_) out_ += ",";
    }
    if (!any) return;
    if (multi_line_) {
      newline(indent);
      out_ += "}";
    } else {
      out_ += " }";
    }
  }

 private:
  void newline(int indent) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(indent) * 4, ' ');
  }

  // "Name(value)"; the multi-line form puts the value on its own line, followed by a comma.
  template <class Body>
  void tuple(const std::string& name, int indent, Body body) {
    out_ += name + "(";
    if (multi_line_) newline(indent + 1);
    body(indent + 1);
    if (multi_line_) {
      out_ += ",";
      newline(indent);
    }
    out_ += ")";
  }

  // Wraps the set member twice, in Some and in its own name, each wrapper one level deeper in the
  // multi-line form. The member is read with singular directly, since its being set is already
  // known.
  void one_of(const Message& message, const OneofDescriptor& oneof, int indent) {
    const FieldDescriptor* member = message.GetReflection()->GetOneofFieldDescriptor(message, &oneof);
    if (member == nullptr) {
      out_ += "None";
      return;
    }
    tuple("Some", indent, [&](int inner) {
      tuple(upper_camel(member->name()), inner, [&](int value) { singular(message, *member, value); });
    });
  }

  void field_value(const Message& message, const FieldDescriptor& field, int indent) {
    const Reflection& reflection = *message.GetReflection();
    // Repeated fields must be handled before the rest: protobuf's singular reflection getters
    // treat a repeated field as a usage error and abort. An empty list is "[]" in both layouts.
    if (field.is_repeated()) {
      const int count = reflection.FieldSize(message, &field);
      out_ += "[";
      for (int i = 0; i < count; ++i) {
        if (multi_line_) {
          newline(indent + 1);
        } else if (i > 0) {
          out_ += ", ";
        }
        element(message, field, i, indent + 1);
        if (multi_line_) out_ += ",";
      }
      if (multi_line_ && count > 0) newline(indent);
      out_ += "]";
      return;
    }
    // Covers proto3 optional fields and singular message fields alike, so an unset nested message
    // reads None and not a rendering of its defaults.
    if (field.has_presence()) {
      if (!reflection.HasField(message, &field)) {
        out_ += "None";
        return;
      }
      tuple("Some", indent, [&](int inner) { singular(message, field, inner); });
      return;
    }
    singular(message, field, indent);
  }

  // Writes one non-repeated value. The getter has to match cpp_type exactly, as reflection aborts
  // on a mismatch; a new case therefore needs its counterpart in element, which does the same for
  // list entries.
  void singular(const Message& message, const FieldDescriptor& field, int indent) {
    const Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(r.GetInt32(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += std::to_string(r.GetInt64(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(r.GetUInt32(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += std::to_string(r.GetUInt64(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out_ += render_double(r.GetDouble(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        out_ += render_double(r.GetFloat(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += r.GetBool(message, &field) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        // Reads the enumeration as its number, so a value the schema does not name still reaches
        // enum_value_name.
        out_ += enum_value_name(*field.enum_type(), r.GetEnumValue(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        string(field, r.GetString(message, &field));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // The parameter hides the method of the same name, hence this->. Recursion goes as deep as
        // the message is nested; for a message from decode_into that is bounded by
        // kRecursionLimit.
        this->message(r.GetMessage(message, &field), indent);
        break;
    }
  }

  // The repeated counterpart of singular; index must be below FieldSize, as the loop in
  // field_value ensures.
  void element(const Message& message, const FieldDescriptor& field, int index, int indent) {
    const Reflection& r = *message.GetReflection();
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        out_ += std::to_string(r.GetRepeatedInt32(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        out_ += std::to_string(r.GetRepeatedInt64(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        out_ += std::to_string(r.GetRepeatedUInt32(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        out_ += std::to_string(r.GetRepeatedUInt64(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out_ += render_double(r.GetRepeatedDouble(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        out_ += render_double(r.GetRepeatedFloat(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += r.GetRepeatedBool(message, &field, index) ? "true" : "false";
        break;
      case FieldDescriptor::CPPTYPE_ENUM:
        out_ += enum_value_name(*field.enum_type(), r.GetRepeatedEnumValue(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_STRING:
        string(field, r.GetRepeatedString(message, &field, index));
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        this->message(r.GetRepeatedMessage(message, &field, index), indent);
        break;
    }
  }

  // Bytes can be megabytes of image data: a log line gets their length only.
  void string(const FieldDescriptor& field, const std::string& value) {
    // Strings and bytes share CPPTYPE_STRING, so only the declared type tells them apart. Three
    // bytes of data render as "<3 bytes>".
    if (field.type() == FieldDescriptor::TYPE_BYTES) {
      out_ += "<" + std::to_string(value.size()) + " bytes>";
    } else {
      out_ += quote(value);
    }
  }

  bool multi_line_;
  std::string out_;
};

// Accepts any message type, but is visible in this source file alone; the overloads below decide
// which types callers can render.
std::string render(const Message& message, Layout layout) {
  Renderer renderer(layout);
  renderer.message(message, 0);
  return renderer.take();
}

}  // namespace

// A rendering includes nested messages in full, so a type belongs among these overloads only if
// nothing it contains is a credential.
std::string debug_string(const remote_desktop::v1::ScreenConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::EncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::Nvh264encEncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::OpenH264encEncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::VtencH264EncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::Mfh264encEncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::Av1encEncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::Vah264encEncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const remote_desktop::v1::Vp9encEncoderConf& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const session::v1::SessionMessage& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const session::v1::ConfigureScreen& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const session::v1::RemoteIce& message, Layout layout) {
  return render(message, layout);
}
std::string debug_string(const session::v1::SetViewport& message, Layout layout) {
  return render(message, layout);
}

}  // namespace velkor::proto
