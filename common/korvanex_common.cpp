/*
 * Implements the helpers declared in korvanex_common.h. The yes/no checks pass fixed lower-case
 * lists to look_for_answer. Both time functions pass broken-down fields through mktime, so their
 * results share one scale.
 */
#include "common/korvanex_common.h"

#include <ctime>
#include <regex>

#include <boost/algorithm/string/case_conv.hpp>

namespace korvanex_common {

std::string single_quoted(const std::string& text) { return korvanex::as_quoted_single(text); }

bool look_for_answer(const std::vector<std::string>& answers, const std::string& answer,
                     bool case_sensitive) {
    // Only `answer` is lower-cased, never the candidates, so lists compared without case must be
    // lower-case: "YES" becomes "yes" and matches.
    const std::string wanted = case_sensitive ? answer : boost::algorithm::to_lower_copy(answer);
    for (const auto& candidate : answers)
        if (candidate == wanted) return true;
    return false;
}

bool is_client_answer_yes(const std::string& answer) {
    static const std::vector<std::string> yes = {"yes", "y", "true", "t"};
    return look_for_answer(yes, answer, false);
}

bool is_client_answer_no(const std::string& answer) {
    static const std::vector<std::string> no = {"no", "n", "false", "f"};
    return look_for_answer(no, answer, false);
}

std::string bool2string(bool value) { return value ? "true" : "false"; }

bool get_epoch_time(const std::string& text, long& epoch) {
    // The zeroed tm_isdst makes mktime read the fields as local standard time.
    std::tm fields{};
    std::istringstream in(text);
    in >> std::get_time(&fields, "%Y-%m-%dT%H:%M:%S.000000Z");
    if (in.fail()) return false;
    const std::time_t value = std::mktime(&fields);
    if (value == static_cast<std::time_t>(-1)) return false;
    epoch = static_cast<long>(value);
    return true;
}

long get_currect_time_utc() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // The UTC fields are read back as local standard time, as get_epoch_time reads its text.
    return static_cast<long>(std::mktime(&utc));
}

bool is_bucket_name_allowed(const std::string& name) {
    // One first character, 2 to 61 middle ones and one last: 4 to 63 in all, so "abc" fails.
    static const std::regex pattern("^[a-z0-9][a-z0-9-._]{2,61}[a-z0-9]$", std::regex::ECMAScript);
    return std::regex_match(name, pattern);
}

}  // namespace korvanex_common
