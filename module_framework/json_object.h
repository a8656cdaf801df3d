// Reading a JSON text that must hold one object: a storage record, the
// storage list of a deletion request, the e-signature option.
//
// The readers differ only in what their messages add, so the parse, its
// faults and the check for an object are written once here.
#pragma once

#include <string>

#include <boost/json/fwd.hpp>
#include <boost/json/string_view.hpp>

namespace korvanex::module {

// How the faults of one reader are logged (as Errors under `signature`):
// running out of memory gives "json parsing failed: WHAT", any other
// exception `fault_prefix` + WHAT. With a `syntax_label`, a fault of the
// parser itself gives "boost::json: WHAT: " + the label instead (a record
// whose text must not be logged is named by its label).
struct JsonObjectReader {
    const char* signature;
    const char* fault_prefix = ": ";
    const std::string* syntax_label = nullptr;
};

// Parses `text` into `value`, which then holds an object. False, with an
// Error logged, when the text is no JSON or holds no object ("json value is
// not an object").
bool read_json_object(const std::string& text, const JsonObjectReader& reader, boost::json::value& value);

// A member's key and a value as text without any double quote (the form in
// which the readers compare and keep them).
std::string json_key_text(boost::json::string_view key);
std::string json_value_text(const boost::json::value& value);

}  // namespace korvanex::module
