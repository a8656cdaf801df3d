// Text helpers of the REST client: masking of passwords, percent-encoding
// of path segments, JSON escaping.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aerodisk_vm/vair_json.h"

namespace model_json_text_test {

using namespace vair_json;

TEST(JsonText, PasswordsAreMasked)
{
    const std::pair<std::string, std::string> cases[] = {
        {R"({"login": "a", "password": "s3cr\"et"})", R"({"login": "a", "password": "******"})"},
        {"{\n\"password\": \"x\", \n\"name\": \"password\"\n}", "{\n\"password\": \"******\", \n\"name\": \"password\"\n}"},
        {R"({"graphics":{"type":"vnc","password":"Vnc#1"}})", R"({"graphics":{"type":"vnc","password":"******"}})"},
        {R"({"password" :  12345 , "b": 1})", R"({"password" :  "******" , "b": 1})"},
        {R"({"password": null})", R"({"password": "******"})"},
        {R"({"password": ""})", R"({"password": "******"})"},
        {R"({"passwords": "keep", "x": "password"})", R"({"passwords": "keep", "x": "password"})"},
        {R"({"password": "cut)", R"({"password": "******")"},
        {"no json at all", "no json at all"},
        // Every form of value under the key is masked whole.
        {R"({"password":["a","b"], "n": 2})", R"({"password":"******", "n": 2})"},
        {R"({"password": {"first": "a", "second": "b"}, "n": 2})", R"({"password": "******", "n": 2})"},
        {R"({"password": [{"password": "a"}, ["b", {"c": "]}"}]]})", R"({"password": "******"})"},
        {R"({"password": -12.5e3})", R"({"password": "******"})"},
        {R"({"password": true, "x": false})", R"({"password": "******", "x": false})"},
        // The key as the parser reads it, escapes and all.
        {R"({"pass\u0077ord": "s3cret"})", R"({"pass\u0077ord": "******"})"},
        {R"({"\u0070assword": ["a", "b"]})", R"({"\u0070assword": "******"})"},
        {R"({"pass\/word": "keep", "password\u0000": "keep"})", R"({"pass\/word": "keep", "password\u0000": "keep"})"},
        // Nested anywhere: in arrays, in objects, at any depth.
        {R"([{"vm": {"graphics": [{"password": ["x", "y"]}]}}, {"password": 7}])",
         R"([{"vm": {"graphics": [{"password": "******"}]}}, {"password": "******"}])"},
        {R"({"data": {"items": [{"name": "password", "password": {"v": [1, 2]}}]}, "status": "ok"})",
         R"({"data": {"items": [{"name": "password", "password": "******"}]}, "status": "ok"})"},
        // A string value that reads like a member is text, not a key.
        {R"({"note": "\"password\": \"x\"", "b": ["password", "y"]})",
         R"({"note": "\"password\": \"x\"", "b": ["password", "y"]})"},
        {"  {\"password\" :\n[ 1 ,\n2 ]\n}  ", "  {\"password\" :\n\"******\"\n}  "},
    };
    // The input is streamed into the failure message, so a mismatch names its case.
    for (const auto& c : cases)
        EXPECT_EQ(mask_passwords(c.first), c.second) << c.first;

    // Nesting far deeper than a reply may have is still read as JSON.
    const std::string open(100000, '['), close(100000, ']');
    // The 100000 brackets on each side must come back unchanged. Only the array under the key
    // shrinks to the mask, so the masker does not give up on deep nesting.
    EXPECT_EQ(mask_passwords(open + R"({"password": ["a", "b"]})" + close),
              open + R"({"password": "******"})" + close);
}

// percent_encode_segment keeps letters, digits and - _ . ~, and writes every other byte as '%'
// plus two upper-case hex digits. For example, "a/b" gives "a%2Fb" and the UTF-8 bytes D0 9C give
// "%D0%9C". A segment made only of dots ("." or "..") has its dots encoded, so it is not read as a
// relative path step. Dots inside a longer segment ("a..b") stay as they are, and an empty segment
// stays empty.
TEST(JsonText, PathSegments)
{
    const std::pair<std::string, std::string> cases[] = {
        {"5f1c2a9e-77b3_x.y~z", "5f1c2a9e-77b3_x.y~z"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a..b", "a..b"},
        {"x?y#z%", "x%3Fy%23z%25"},
        {"\xd0\x9c \n", "%D0%9C%20%0A"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percent_encode_segment(c.first), c.second) << c.first;
}

TEST(JsonText, EscapingAndRawValues)
{
    EXPECT_EQ(quoted("a\"b\\c\n\t\x01/\xc3\xa9"), "\"a\\\"b\\\\c\\n\\t\\u0001/\xc3\xa9\"");
    // raw_or_null returns its input untouched when the whole text is one JSON value, surrounding
    // spaces included, as " true " shows. It returns "null" for empty text, a bare word, trailing
    // content ("1, 2") or an unclosed object.
    const std::pair<std::string, std::string> raw[] = {
        {"\"x\"", "\"x\""}, {"[1, 2]", "[1, 2]"}, {"null", "null"}, {"", "null"}, {"x", "null"},
        {"1, 2", "null"}, {"{\"a\": 1", "null"}, {" true ", " true "},
    };
    for (const auto& c : raw)
        EXPECT_EQ(raw_or_null(c.first), c.second) << c.first;
}

// json_text serializes the parsed value, and a double holding a whole number loses its fraction:
// 2147483648.0 becomes 2147483648, while 3.7 keeps its decimals. stripped_text is that same text
// with every double quote removed. So "a\"b" becomes a\b with the backslash kept, and
// {"a":[1,"x"]} becomes {a:[1,x]}.
TEST(JsonText, ValueForms)
{
    struct Case { const char* json; const char* text; const char* stripped; };
    const Case cases[] = {
        {R"("a\"b")", R"("a\"b")", R"(a\b)"},
        {"3.7", "3.7", "3.7"},
        {"2147483648.0", "2147483648", "2147483648"},
        {"12345", "12345", "12345"},
        {"null", "null", "null"},
        {R"({"a":[1,"x"]})", R"({"a":[1,"x"]})", "{a:[1,x]}"},
    };
    for (const auto& c : cases) {
        const auto v = boost::json::parse(c.json);
        EXPECT_EQ(json_text(v), c.text) << c.json;
        EXPECT_EQ(stripped_text(v), c.stripped) << c.json;
    }
    // plain_text gives a string's decoded contents, so the escape turns into a real quote
    // character.
    EXPECT_EQ(plain_text(boost::json::parse(R"("a\"b")")), "a\"b");
    // A value that is not a string makes plain_text throw rather than return text.
    EXPECT_THROW(plain_text(boost::json::parse("4")), std::exception);
}

}  // namespace model_json_text_test
