/*
 * Parses a text that must hold one JSON object and logs each fault as an Error under the reader's
 * signature, so the readers share one parse path; the two helpers give keys and values in the
 * unquoted text form the readers keep.
 */
#include "module_framework/json_object.h"

#include <new>

#include <boost/json.hpp>

#include "logging/kx_logger.h"
#include "module_framework/client_defined_storage.h"

namespace korvanex::module {

namespace json = boost::json;

bool read_json_object(const std::string& text, const JsonObjectReader& reader, json::value& value)
{
    const char* S = reader.signature;
    // bad_alloc and system_error both derive from std::exception, so they are caught first; after
    // the generic handler their own messages would never be chosen.
    try {
        value = json::parse(text);
    } catch (const std::bad_alloc& e) {
        KxLogStream(KxLogLvl::Error) << S << ": json parsing failed: " << e.what() << std::endl;
        return false;
    } catch (const boost::system::system_error& e) {
        // The parser's text names only the kind of fault and its position.
        if (reader.syntax_label != nullptr)
            KxLogStream(KxLogLvl::Error) << S << ": boost::json: " << e.what() << ": " << *reader.syntax_label
                                         << std::endl;
        else
            KxLogStream(KxLogLvl::Error) << S << reader.fault_prefix << e.what() << std::endl;
        return false;
    } catch (const std::exception& e) {
        KxLogStream(KxLogLvl::Error) << S << reader.fault_prefix << e.what() << std::endl;
        return false;
    }
    // The parse accepts any JSON value, so a text such as "42" or "[1]" parses but still returns
    // false here.
    if (!value.is_object()) {
        KxLogStream(KxLogLvl::Error) << S << ": json value is not an object" << std::endl;
        return false;
    }
    return true;
}

// The key is serialised as a JSON string and its quotes are then removed: key name gives "name",
// then name.
std::string json_key_text(json::string_view key) { return without_double_quotes(json::serialize(json::string(key))); }

std::string json_value_text(const json::value& value) { return without_double_quotes(json::serialize(value)); }

}  // namespace korvanex::module
