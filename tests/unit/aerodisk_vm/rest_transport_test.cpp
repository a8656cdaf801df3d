// The REST transport against the fake vAIR: login, exact request bytes and
// headers, reply judgement, redirects, verbose trace masking, size texts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/vair_endpoint_common.h"
#include "rest_test_support.h"

namespace rest_transport_test {

using namespace rest_test;

namespace {

// The token the fake hands out and the credentials it accepts; they match settings_for, so a login
// against this scenario succeeds.
const char* const SCENARIO = R"({"token": "tok-1", "credentials": {"login": "admin", "password": "pw"}})";

// The headers that the client itself sets, in the order it sent them.
std::vector<std::string> own_headers(const Recorded& r)
{
    // Only these four names are kept, so headers that curl adds by itself do not affect the
    // comparisons, while the order in which the client sent them is kept.
    std::vector<std::string> out;
    for (const auto& h : r.headers)
        if (h.first == "Accept" || h.first == "Content-Type" || h.first == "charset" || h.first == "Authorization")
            out.push_back(h.first + ": " + h.second);
    return out;
}

}  // namespace

TEST(RestTransport, RequestsCarryTheExactBodiesAndHeaders)
{
    LogCapture log;
    FakeVair vair(SCENARIO);
    curlAPI api(settings_for(vair));
    ASSERT_EQ(api.login(), 0);
    std::string version;
    ASSERT_EQ(api.version(version), 0);
    std::string task;
    // The call fails, but the fake still records the request, so its bytes can be checked below.
    ASSERT_EQ(api.delete_VM("vm-1", task), 1);  // the fake knows no such VM

    const auto requests = vair.requests();
    // ASSERT rather than EXPECT, because the indexing below needs at least three records.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v2/auth/login/");
    EXPECT_EQ(requests[0].body, R"({"login": "admin", "password": "pw"})");
    // The login request carries no Authorization header; the later requests carry the token from
    // the login reply.
    EXPECT_EQ(own_headers(requests[0]),
              (std::vector<std::string>{"Accept: application/json", "Content-Type: application/json",
                                        "charset: utf-8"}));

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/v2/cluster-fs/");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(own_headers(requests[1]), (std::vector<std::string>{"Accept: */*", "Authorization: Bearer tok-1"}));

    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].path, "/api/v2/virtual-machines/delete");
    // The body is compared byte for byte, including key order and the space after each colon and
    // comma.
    EXPECT_EQ(requests[2].body, R"({"disk": "no", "id": "vm-1"})");
    EXPECT_EQ(own_headers(requests[2]),
              (std::vector<std::string>{"Authorization: Bearer tok-1", "Accept: application/json",
                                        "Content-Type: application/json"}));
}

TEST(RestTransport, CredentialsAreJsonEscapedInTheLoginBody)
{
    // Quote, backslash and tab, the characters that JSON requires to be escaped.
    const std::string user = "ad\"min\\";
    const std::string password = "p\"w\\x\ty";
    EXPECT_EQ(curlAPI::login_body(user, password),
              R"({"login": "ad\"min\\", "password": "p\"w\\x\ty"})");

    // The platform receives exactly these credentials.
    LogCapture log;
    // Building the scenario with boost::json gives the fake the same raw strings, so login returns
    // 0 only if the body decodes back to exactly these credentials.
    boost::json::object scenario{{"token", "tok-1"}, {"credentials", {{"login", user}, {"password", password}}}};
    FakeVair vair(boost::json::serialize(scenario));
    conf settings = settings_for(vair);
    settings.username = user;
    settings.password = password;
    curlAPI api(settings);
    EXPECT_EQ(api.login(), 0) << log.all();
}

TEST(RestTransport, LoginReplies)
{
    struct Case {
        const char* name;
        const char* reply;      // override of the login path, "" for the fake's own answer
        int expected;
        const char* log_part;   // expected in the log ("" for none)
        const char* bearer;     // Authorization header of the next request
    };
    const Case cases[] = {
        {"token", R"({"status": 200, "json": {"token": "abc"}})", 0, "", "Bearer abc"},
        {"numeric token", R"({"status": 200, "json": {"other": 1, "token": 12345}})", 0, "", "Bearer 12345"},
        {"escaped quote", R"({"status": 200, "json": {"token": "a\"b"}})", 0, "", "Bearer a\\b"},
        {"refused", R"({"status": 401, "json": {"detail": "Invalid credentials"}})", 2,
         "int curlAPI::login(): can't get token from received json", "Bearer"},
        {"empty object", R"({"status": 200, "json": {}})", 2,
         "int curlAPI::login(): json object value is empty. Expected token info", "Bearer"},
        {"html page", R"({"status": 502, "text": "<html>Bad gateway</html>"})", 2,
         "int curlAPI::parse_result_string(const string&, boost::json::value&): json parsing failed: ", "Bearer"},
        {"array", R"({"status": 200, "json": [1, 2]})", 2,
         "int curlAPI::parse_result_string(const string&, boost::json::value&): json value is not an object",
         "Bearer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Each case's reply is tied to the login method and path and served through the scenario's
        // replies list.
        auto over = boost::json::parse(c.reply).as_object();
        over["method"] = "POST";
        over["path"] = "/api/v2/auth/login/";
        boost::json::object scenario{{"token", "tok-1"}, {"replies", boost::json::array{over}}};
        FakeVair vair(boost::json::serialize(scenario));
        curlAPI api(settings_for(vair));
        // 0 means a token was taken; 2 means the login failed, with the cause in the log.
        EXPECT_EQ(api.login(), c.expected);
        if (*c.log_part) {
            EXPECT_TRUE(log.has(c.log_part)) << log.all();
        }
        // A failed login does not stop the next request: it goes out with an
        // empty token (after one more login attempt).
        std::string version;
        // The result is ignored; only the request the client sent matters here.
        api.version(version);
        const Recorded last = vair.last();
        EXPECT_EQ(last.path, "/api/v2/cluster-fs/");
        std::string bearer = last.header("Authorization");
        // An empty token leaves "Bearer" followed by a space; trimming trailing spaces lets every
        // failed case compare equal to plain "Bearer".
        while (!bearer.empty() && bearer.back() == ' ')
            bearer.pop_back();
        EXPECT_EQ(bearer, c.bearer);
    }
}

TEST(RestTransport, LoginTransportFailureIsReported)
{
    LogCapture log;
    conf settings;
    {
        FakeVair vair(SCENARIO);
        settings = settings_for(vair);
    }  // the port is closed now
    curlAPI api(settings);
    // A transport failure returns the same code as a refused login; only the curl error text in
    // the log tells them apart.
    EXPECT_EQ(api.login(), 2);
    EXPECT_TRUE(log.has("int curlAPI::login(): Couldn't connect to server")) << log.all();
}

TEST(RestTransport, RequestBoundLimitsRequestsWhateverTheSetting)
{
    // vAIR answers the version request after 1.5 s. A bound of 1 s ends it
    // whether the setting is no limit (0) or longer; a shorter setting still
    // applies; an answer within the bound is taken. (The login's bound is
    // shown end to end, by a shutdown whose clean-up is never answered.)
    FakeVair vair(R"({"token": "tok-1", "replies": [{"path": "/api/v2/cluster-fs/", "delay": 1.5}]})");
    const struct {
        const char* name;
        int timeout;
        long bound;
        bool answered;
    } cases[] = {
        {"no limit set", 0, 1, false},
        {"longer limit set", 30, 1, false},
        {"shorter limit set", 1, 10, false},
        {"answer within the bound", 0, 10, true},
    };
    // One fake serves all cases, since only the version path is delayed. The effective limit is
    // the smaller of setting and bound, with 0 meaning none: 0 and 1 gives 1 s, 30 and 1 gives 1
    // s, 1 and 10 gives 1 s, 0 and 10 gives 10 s, so only the last outlasts the 1.5 s delay.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        conf settings = settings_for(vair);
        settings.timeout = c.timeout;
        curlAPI api(settings);
        api.bound_every_request(c.bound);
        ASSERT_EQ(api.login(), 0) << log.all();
        std::string text;
        EXPECT_EQ(api.version(text) == 0, c.answered) << log.all();
        // "Timeout was reached" is libcurl's text for a timed-out transfer; it must appear exactly
        // when the version call fails.
        EXPECT_EQ(log.has("Timeout was reached"), !c.answered) << log.all();
    }
}

TEST(RestTransport, ErrorStatusOfAGetIsAFailure)
{
    struct Case { const char* name; const char* scenario; const char* log_part; };
    const Case cases[] = {
        // vAIR refuses the token that the login handed out.
        {"stale token",
         R"({"token": "tok-1", "replies": [{"method": "POST", "path": "/api/v2/auth/login/", "json": {"token": "old"}}]})",
         "int curlAPI::version(std::string&): got unexpected http code: 401"},
        {"server error with JSON",
         R"({"replies": [{"path": "/api/v2/cluster-fs/", "status": 500, "json": {"status": "error"}}]})",
         "int curlAPI::version(std::string&): got unexpected http code: 500"},
        {"not found",
         R"({"replies": [{"path": "/api/v2/cluster-fs/", "status": 404, "json": {"data": [{"version": "9.9.9"}]}}]})",
         "int curlAPI::version(std::string&): got unexpected http code: 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FakeVair vair(c.scenario);
        curlAPI api(settings_for(vair));
        // Pre-filled so the test can see that a failed call leaves the output untouched, even when
        // the 404 body holds a readable version.
        std::string version = "unchanged";
        EXPECT_EQ(api.version(version), 1);
        EXPECT_EQ(version, "unchanged");
        EXPECT_TRUE(log.has(c.log_part)) << log.all();
    }
}

TEST(RestTransport, OriginOfUrls)
{
    // Each pair is a URL and its expected origin. Scheme and host are lowercased, port 80 or 443
    // is filled in, leading zeros of the port are dropped, http is assumed when no scheme is
    // given, and path, query and fragment are dropped. An empty origin means the URL is rejected:
    // user info, a non-numeric port, a scheme other than http or https, or no host.
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
        {"HTTP://Vair.Example/x?y#z", "http://vair.example:80"},
        {"https://vair.example", "https://vair.example:443"},
        {"https://vair.example:0443/", "https://vair.example:443"},
        {"vair.example:81/api", "http://vair.example:81"},
        {"http://[::1]:9000/a", "http://[::1]:9000"},
        {"http://[::1]/a", "http://[::1]:80"},
        {"http://user:pw@vair.example/", ""},
        {"http://vair.example:x/", ""},
        {"ftp://vair.example/", ""},
        {"http:///path", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vair_url::origin(c.first), c.second) << c.first;
}

TEST(RestTransport, RedirectsStayOnTheConfiguredSchemeHostAndPort)
{
    {
        LogCapture log;
        // "times": 1 makes the fake redirect only the first version request, so the followed
        // redirect reaches the normal answer reporting 3.7.0.
        FakeVair vair(R"({"version": "3.7.0", "replies": [{"path": "/api/v2/cluster-fs/", "times": 1,
                          "status": 302, "text": "", "headers": {"Location": "/api/v2/cluster-fs/"}}]})");
        curlAPI api(settings_for(vair));
        std::string version;
        EXPECT_EQ(api.version(version), 0) << log.all();
        EXPECT_EQ(version, "3.7.0");
    }
    {
        LogCapture log;
        FakeVair vair(R"({"replies": [{"path": "/api/v2/cluster-fs/", "status": 302, "text": "",
                          "headers": {"Location": "ftp://127.0.0.1/pub/"}}]})");
        curlAPI api(settings_for(vair));
        std::string version;
        // A redirect to another scheme is not followed; version returns 1 and the log names the
        // target.
        EXPECT_EQ(api.version(version), 1);
        EXPECT_TRUE(log.has("int curlAPI::version(std::string&): the reply (HTTP 302) redirects to "
                            "'ftp://127.0.0.1/pub/'")) << log.all();
    }
    {
        // Another port of the same host is another place: nothing is sent
        // there, the token least of all.
        LogCapture log;
        // This second fake listens on its own port of the same host; its empty record shows that
        // the client never contacted it.
        FakeVair elsewhere(R"({})");
        const std::string location = elsewhere.url() + "/api/v2/cluster-fs/";
        FakeVair vair(R"({"replies": [{"path": "/api/v2/cluster-fs/", "status": 307, "text": "",
                          "headers": {"Location": ")" + location + R"("}}]})");
        curlAPI api(settings_for(vair));
        std::string version;
        EXPECT_EQ(api.version(version), 1);
        EXPECT_TRUE(log.has("redirects to '" + location + "'")) << log.all();
        EXPECT_TRUE(elsewhere.requests().empty());
    }
    {
        // A creation or deletion is never repeated elsewhere, not even on
        // the same host: the redirect is a failed request.
        LogCapture log;
        FakeVair vair(R"({"replies": [{"path": "/api/v2/volumes/delete/", "status": 307, "text": "",
                          "headers": {"Location": "/api/v2/volumes/delete/"}}]})");
        curlAPI api(settings_for(vair));
        disk_to_create volume{"vol-1", "d", "rdfs", "", ""};
        // The 307 points back at the same path, yet delete_disk fails, and the count below shows
        // that exactly one deletion request was sent.
        EXPECT_EQ(api.delete_disk(volume), 1);
        EXPECT_TRUE(log.has("got unexpected http code: 307")) << log.all();
        size_t deletions = 0;
        for (const auto& r : vair.requests())
            deletions += r.path == "/api/v2/volumes/delete/";
        EXPECT_EQ(deletions, 1u);
    }
}

TEST(RestTransport, VerboseModeNeverShowsPasswordOrToken)
{
    LogCapture log;
    // The fixture VM is served through the scenario's vms list, so get_VM_config finds it by its
    // id.
    boost::json::value vm = boost::json::parse(read_file(source_path("tests/fixtures/vair/vm_config.json")));
    boost::json::object scenario{{"token", "tok-secret-77"}, {"vms", boost::json::array{vm}}};
    FakeVair vair(boost::json::serialize(scenario));
    conf settings = settings_for(vair);
    settings.password = "pw";
    settings.curl_verbose = true;
    curlAPI api(settings);

    // curl's verbose trace goes to stderr, so it is captured apart from the log lines.
    testing::internal::CaptureStderr();
    vm_conf config;
    const int read = api.get_VM_config(vm.at("id").as_string().c_str(), config);
    std::string body = R"({"name": "x", "password": "Vnc#Pa55"})";
    std::string task;
    const int created = api.create_VM(body, task);
    const std::string trace = testing::internal::GetCapturedStderr();

    EXPECT_EQ(read, 0);
    EXPECT_EQ(created, 0);
    // Masking applies only to what is logged or traced; the recorded request still holds the real
    // password.
    EXPECT_EQ(vair.last().body, body);  // the platform gets the real body
    const std::string logged = log.all();
    EXPECT_NE(logged.find(": URL: " + vair.url() + "/api/v2/virtual-machines/create/"), std::string::npos);
    // In the logged body the password value becomes six asterisks, while the keys and layout stay
    // as sent.
    EXPECT_NE(logged.find(R"(: POST BODY: '{"name": "x", "password": "******"}')"), std::string::npos) << logged;
    EXPECT_NE(logged.find(": HTTP Code: 200, Server response: '"), std::string::npos);
    EXPECT_NE(logged.find(R"("password": "******")"), std::string::npos);
    EXPECT_NE(trace.find("> GET /api/v2/virtual-machines/"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Authorization: ******"), std::string::npos) << trace;
    // The password is searched for with its quotes, because the bare two letters could occur
    // inside other text of the log or trace.
    for (const char* secret : {"Vnc#Pa55", "tok-secret-77", "\"pw\""}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    }
}

TEST(RestTransport, QuietModeLogsNoRequests)
{
    LogCapture log;
    FakeVair vair(SCENARIO);
    curlAPI api(settings_for(vair));
    std::string version;
    ASSERT_EQ(api.version(version), 0);
    // Without curl_verbose, a successful request logs nothing at all, not even its URL.
    EXPECT_EQ(log.all(), "");
}

TEST(RestTransport, SizeTextsInKilobytes)
{
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"2097152", "2048"}, {"2097152.0", "2048"}, {"1023", "0"}, {"0x400", "1"}, {"1.5", "0"}, {"010", "0"},
    };
    for (const auto& c : cases) {
        std::string size = c.in;
        curlAPI::get_size_in_kilobytes(size);
        EXPECT_EQ(size, c.out) << c.in;
    }
    std::string bad = "\"abc\"";
    // Text that is not a number, here a quoted word, throws std::invalid_argument.
    EXPECT_THROW(curlAPI::get_size_in_kilobytes(bad), std::invalid_argument);
}

TEST(RestTransport, SizeValuesAreConvertedNumerically)
{
    struct Case { const char* json; const char* kib; };
    // Integer and floating JSON numbers give the same result: 2147483648 / 1024 = 2097152 and 1e12
    // / 1024 = 976562500. The largest unsigned 64-bit value, 18446744073709551615, gives
    // 18014398509481983 with the remainder dropped.
    const Case cases[] = {
        {"2147483648", "2097152"},
        {"2.147483648E9", "2097152"},
        {"2147483648.0", "2097152"},
        {"1e12", "976562500"},
        {"18446744073709551615", "18014398509481983"},
        {"1023", "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vair_size::kib_text(boost::json::parse(c.json)), c.kib) << c.json;
    // Negative numbers, strings, null and a value beyond the 64-bit range (1e30) all throw.
    for (const char* bad : {"-1", "-2.5", "\"2048\"", "null", "1e30"})
        EXPECT_ANY_THROW(vair_size::kib_text(boost::json::parse(bad))) << bad;
}

}  // namespace rest_transport_test
