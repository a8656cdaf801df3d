// Small value helpers: quoting of names for messages, yes/no answers of
// settings, and a few conversions.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvanex {

// The text in the form std::quoted writes it: delimiter, text with the escape
// character before every delimiter and escape character, delimiter. This is
// for messages, not for command lines (see common/shell_quote.h).
template <typename CharT, typename Text>
std::basic_string<CharT> make_quoted_std(Text&& text, CharT delimiter, CharT escape) {
    std::basic_ostringstream<CharT> out;
    out << std::quoted(std::forward<Text>(text), delimiter, escape);
    return out.str();
}

template <typename CharT>
std::basic_string<CharT> as_quoted(const std::basic_string<CharT>& text, CharT delimiter = CharT('"'),
                                   CharT escape = CharT('\\')) {
    return make_quoted_std<CharT>(text, delimiter, escape);
}

template <typename CharT>
std::basic_string<CharT> as_quoted(const CharT* text, CharT delimiter = CharT('"'),
                                   CharT escape = CharT('\\')) {
    return make_quoted_std<CharT>(text, delimiter, escape);
}

template <typename CharT>
std::basic_string<CharT> as_quoted_single(const std::basic_string<CharT>& text) {
    return as_quoted<CharT>(text, CharT('\''), CharT('\\'));
}

template <typename CharT>
std::basic_string<CharT> as_quoted_single(const CharT* text) {
    return as_quoted<CharT>(text, CharT('\''), CharT('\\'));
}

}  // namespace korvanex

namespace korvanex_common {

// The same as korvanex::as_quoted_single.
std::string single_quoted(const std::string& text);

// True when `answer` (lower-cased first unless case_sensitive) equals one of
// `answers`. Nothing is trimmed.
bool look_for_answer(const std::vector<std::string>& answers, const std::string& answer,
                     bool case_sensitive);

// yes, y, true, t / no, n, false, f, in any case.
bool is_client_answer_yes(const std::string& answer);
bool is_client_answer_no(const std::string& answer);

std::string bool2string(bool value);

// Reads "YYYY-MM-DDTHH:MM:SS.000000Z" as local standard time; `epoch` is
// unchanged when the text does not have that form.
bool get_epoch_time(const std::string& text, long& epoch);

// The current UTC wall-clock reading on the scale of get_epoch_time.
long get_currect_time_utc();

// 4 to 63 characters of a-z 0-9 - . _, beginning and ending with a letter or digit.
bool is_bucket_name_allowed(const std::string& name);

}  // namespace korvanex_common
