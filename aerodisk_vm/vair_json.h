// Small text helpers shared by the vAIR REST client and the create-VM body:
// the three forms in which reply values are kept, JSON escaping for the
// request bodies that are written by hand, masking of secrets before a body
// reaches the log, and percent-encoding of ids that become URL path segments.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace vair_json {

// The value as the serializer writes it: compact, a string keeps its quotes;
// a floating-point number in its shortest decimal form (3.7, 2147483648).
std::string json_text(const boost::json::value& v);

// The JSON text with every double quote removed.
std::string stripped_text(const boost::json::value& v);

// The characters of a JSON string; any other kind throws the library's
// exception ("not a string").
std::string plain_text(const boost::json::value& v);

// A name or id from vAIR as the text to compare and to use: the characters
// of a JSON string (a quote, a backslash or a control character in it stays
// itself); any other kind of value in its stripped text.
std::string own_text(const boost::json::value& v);

// The characters of `text` escaped for use inside a JSON string (quote,
// backslash and control characters); other bytes are kept as they are.
std::string escape(const std::string& text);

// `text` as a JSON string: a double quote, the escaped text, a double quote.
std::string quoted(const std::string& text);

// `text` when it is one complete JSON value, else null. Used where a field
// that should hold JSON text is inserted into a body as it is.
std::string raw_or_null(const std::string& text);

// The text with the value of every member named "password" replaced by
// "******", keeping everything else byte for byte. Text that is JSON is
// masked by its structure: the whole value (string, number, array or object)
// of every member whose key reads "password" once its escapes are resolved,
// at any depth. Any other text (JSON cut short, an error page) is masked
// after each literal "password" key: a string value, or the characters up to
// the next separator. Safe to call on whatever is logged.
std::string mask_passwords(const std::string& text);

// A value made one URL path segment: every byte outside A-Z a-z 0-9 - . _ ~
// is written as %XX, and a segment made only of dots is encoded whole, so
// that an id can never climb out of its path.
std::string percent_encode_segment(const std::string& text);

}  // namespace vair_json
