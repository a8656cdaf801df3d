// The transport of the vAIR REST client: login, one request per fresh
// libcurl handle, reply parsing, and the request bodies that are written by
// hand. The endpoint operations live in vair_vm_endpoints.cpp and
// vair_storage_endpoints.cpp.
#include "aerodisk_vm/curl_api.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/system_error.hpp>

#include "aerodisk_vm/vair_endpoint_common.h"
#include "common/kx_console.h"
#include "aerodisk_vm/vair_json.h"
#include "logging/kx_log_text.h"
#include "logging/kx_logger.h"

using vair_json::quoted;

namespace {

const char* const SIG_LOGIN = "int curlAPI::login()";
const char* const SIG_REQUEST =
    "int curlAPI::process_curl_api_request(const string&, const RequestType&, std::string&, const string&)";
const char* const SIG_PARSE = "int curlAPI::parse_result_string(const string&, boost::json::value&)";

// Owner of a libcurl header list.
class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list_); }

    void add(const std::string& line)
    {
        curl_slist* grown = curl_slist_append(list_, line.c_str());
        if (!grown)
            throw std::runtime_error("out of memory while building the request headers");
        list_ = grown;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// A redirect is followed this many times at most within one request.
constexpr int kMaxRedirects = 30;

bool starts_with_nocase(const std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// libcurl's verbose trace, written to standard error in libcurl's own form
// ("* " text, "> " sent headers, "< " received headers), with the value of
// an Authorization header masked so that the token never reaches the output.
int verbose_trace(CURL*, curl_infotype type, char* data, std::size_t size, void*)
{
    const char* prefix = nullptr;
    switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    default: return 0;  // bodies and TLS records are not traced
    }
    const std::string text(data, size);
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        // The line's own ending ("\r\n" or "\n") stays; a line break inside
        // it (a lone carriage return that a peer put into a header) begins
        // a continuation line, indented as the log indents them, so that no
        // text of a peer begins a line of the program's output.
        std::size_t body_end = line.size();
        if (body_end > 0 && line[body_end - 1] == '\n')
            --body_end;
        if (body_end > 0 && line[body_end - 1] == '\r')
            --body_end;
        std::string ending = line.substr(body_end);
        std::string body = line.substr(0, body_end);
        if (type != CURLINFO_TEXT && starts_with_nocase(body, "authorization:")) {
            body = body.substr(0, body.find(':') + 1) + " ******";
            if (ending.empty())
                ending = "\n";
        }
        out += prefix;
        out += KxLogText::indent_continuations(body);
        out += ending;
        start = end;
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    // Through the console writer: the shutdown path may make requests too.
    kx_console::err(out);
    return 0;
}

// Makes the connection's socket for libcurl, close-on-exec from the start,
// so that no program that the run starts inherits it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

curlAPI::curlAPI(conf settings) : curl(curl_easy_init()), config(std::move(settings)) {}

curlAPI::~curlAPI()
{
    if (curl)
        curl_easy_cleanup(curl);
}

void curlAPI::renew_handle()
{
    if (curl)
        curl_easy_cleanup(curl);
    curl = curl_easy_init();
    if (!curl)
        throw std::runtime_error("unable to create a libcurl handle");
}

void curlAPI::apply_time_limits()
{
    // 0 and a negative setting mean no limit (libcurl refuses a negative
    // time-out and would keep the handle's previous one).
    long transfer = config.timeout < 0 ? 0L : config.timeout;
    if (request_bound > 0 && (transfer <= 0 || transfer > request_bound))
        transfer = request_bound;
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, transfer);
    // libcurl's own connection time-out (300 s) is longer than the bound.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request_bound > 0 ? request_bound : 0L);
}

std::size_t curlAPI::write_data(void* data, std::size_t size, std::size_t count, void* user)
{
    return static_cast<curlAPI*>(user)->Write(data, size, count);
}

std::size_t curlAPI::Write(void* data, std::size_t size, std::size_t count)
{
    response.write(static_cast<const char*>(data), static_cast<std::streamsize>(size * count));
    return size * count;
}

std::string curlAPI::login_body(const std::string& username, const std::string& password)
{
    return "{\"login\": " + quoted(username) + ", \"password\": " + quoted(password) + "}";
}

int curlAPI::login()
{
    try {
        if (!curl)
            renew_handle();
        HeaderList headers;
        headers.add("Accept: application/json");
        headers.add("Content-Type: application/json");
        headers.add("charset: utf-8");
        const std::string body = login_body(config.username, config.password);
        const std::string url = config.url + "/api/v2/auth/login/";

        // The handle may come from an earlier request: the login is never traced.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlAPI::write_data);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        apply_time_limits();

        // The header list and the body die with this call.
        struct Unset {
            CURL* handle;
            ~Unset()
            {
                curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
                curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
            }
        } unset{curl};
        perform(true, true);

        boost::json::value reply;
        if (parse_result_string(response.str(), reply) != 0)
            return 2;
        const boost::json::object& object = reply.get_object();
        if (object.empty()) {
            vair_log::error(SIG_LOGIN, ": json object value is empty. Expected token info");
            return 2;
        }
        for (const auto& member : object) {
            if (member.key() == "token") {
                token = vair_json::stripped_text(member.value());
                return 0;
            }
        }
        vair_log::error(SIG_LOGIN, ": can't get token from received json");
        return 2;
    } catch (const boost::system::system_error& e) {
        vair_log::error(SIG_LOGIN, std::string(": boost::json: ") + e.what());
    } catch (const std::exception& e) {
        vair_log::error(SIG_LOGIN, std::string(": ") + e.what());
    }
    return 2;
}

int curlAPI::process_curl_api_request(const std::string& url, const RequestType& type, std::string& reply,
                                      const std::string& body)
{
    // A failed login is not examined: the request then goes out with an
    // empty token and vAIR's refusal surfaces in the reply.
    if (token.empty())
        login();
    renew_handle();

    HeaderList headers;
    headers.add("Authorization: Bearer " + token);
    switch (type) {
    case RequestType::GET:
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        break;
    case RequestType::POST:
        headers.add("Accept: application/json");
        headers.add("Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        break;
    default:
        vair_log::error(SIG_REQUEST, ": unsupported request type: ");
        return 1;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlAPI::write_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    apply_time_limits();
    if (config.curl_verbose) {
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &verbose_trace);
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        KxLogStream(KxLogLvl::Info) << ": URL: " << url << std::endl;
        if (type == RequestType::POST)
            KxLogStream(KxLogLvl::Info) << ": POST BODY: '" << vair_json::mask_passwords(body) << "'" << std::endl;
    } else {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    }

    // Every POST of the client other than the login creates or deletes:
    // such a request is never repeated elsewhere, and a redirect is its
    // answer (a failed request for the caller).
    struct Unset {
        CURL* handle;
        ~Unset() { curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr); }
    } unset{curl};
    perform(type == RequestType::GET, type == RequestType::POST);
    reply = response.str();
    if (config.curl_verbose)
        KxLogStream(KxLogLvl::Info) << ": HTTP Code: " << http_code << ", Server response: '"
                                    << vair_json::mask_passwords(reply) << "'" << std::endl;
    return 0;
}

void curlAPI::perform(bool follow, bool post)
{
    // libcurl follows nothing itself: a redirect is followed here, and only
    // to the configured scheme, host and port, so that neither the
    // credentials nor the token ever go elsewhere.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    const std::string home = vair_url::origin(config.url);
    std::string target;  // alive while the handle uses it
    for (int redirects = 0;; ++redirects) {
        response.str("");
        response.clear();
        http_code = 0;
        const CURLcode rc = curl_easy_perform(curl);
        if (rc != CURLE_OK)
            throw std::runtime_error(curl_easy_strerror(rc));
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http_code);
        if (!follow || http_code < 300 || http_code > 399)
            return;
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
            return;  // a 3xx without a place to go: its status is the answer
        target = location;
        if (home.empty() || vair_url::origin(target) != home)
            throw std::runtime_error("the reply (HTTP " + std::to_string(http_code) + ") redirects to '" + target +
                                     "', which is not on " + (home.empty() ? config.url : home) +
                                     "; the redirect is not followed");
        if (redirects >= kMaxRedirects)
            throw std::runtime_error("more than " + std::to_string(kMaxRedirects) + " redirects; the last one to '" +
                                     target + "' is not followed");
        // As libcurl does: a POST answered by 301, 302 or 303 goes on as a GET.
        if (post && (http_code == 301 || http_code == 302 || http_code == 303)) {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            post = false;
        }
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    }
}

int curlAPI::parse_result_string(const std::string& text, boost::json::value& value)
{
    boost::system::error_code ec;
    value = boost::json::parse(text, ec);
    if (ec) {
        vair_log::error(SIG_PARSE, ": json parsing failed: " + ec.message());
        return 1;
    }
    if (!value.is_object()) {
        vair_log::error(SIG_PARSE, ": json value is not an object");
        return 1;
    }
    return 0;
}

// A byte count as text (as a JSON number prints: 2097152 or 2097152.0)
// becomes the KiB count: a text with a "." loses its last two characters,
// the rest is read as an unsigned long with automatic base, shifted right by
// 10. Throws std::invalid_argument or std::out_of_range for text that is not
// a number.
void curlAPI::get_size_in_kilobytes(std::string& size)
{
    std::string text = size;
    if (text.find('.') != std::string::npos)
        text.erase(text.size() >= 2 ? text.size() - 2 : 0);
    const unsigned long bytes = std::stoul(text, nullptr, 0);
    size = std::to_string(bytes >> 10);
}

namespace {

// A reply object in one line for an Error: compact, secrets masked, cut
// after a few hundred characters.
std::string reply_excerpt(const boost::json::object& reply)
{
    constexpr std::size_t kMax = 300;
    std::string text = vair_json::mask_passwords(boost::json::serialize(reply));
    if (text.size() > kMax)
        text = text.substr(0, kMax) + "...";
    return text;
}

}  // namespace

int curlAPI::get_reply_object(const std::string& path, const char* signature, boost::json::object& reply)
{
    std::string text;
    if (process_curl_api_request(config.url + path, RequestType::GET, text, "") != 0)
        return 1;
    // An error page or error object is a failure, never an empty success;
    // nor is a redirect that was not followed.
    if (http_code >= 300) {
        vair_log::error(signature, ": got unexpected http code: " + std::to_string(http_code));
        return 1;
    }
    boost::json::value value;
    if (parse_result_string(text, value) != 0)
        return 1;
    reply = std::move(value.get_object());
    if (reply.empty()) {
        vair_log::error(signature, ": json object value is empty. Expected 'data' and 'status'");
        return 1;
    }
    return 0;
}

int curlAPI::reply_status_failed(const std::string& path, const char* signature, const boost::json::object& reply)
{
    // A reply that vAIR reports as failed is no answer, whatever else it
    // holds: no list (even an empty one), no task state, no VM.
    const boost::json::value* status = reply.if_contains("status");
    if (status != nullptr && vair_json::stripped_text(*status) != "success") {
        vair_log::error(signature, ": the reply to GET " + path + " reports the status '"
                                       + vair_json::stripped_text(*status) + "': " + reply_excerpt(reply));
        return 1;
    }
    return 0;
}

const boost::json::array* curlAPI::get_reply_array(const std::string& path, const char* signature,
                                                   const std::string& not_array, boost::json::object& reply)
{
    if (get_reply_object(path, signature, reply))
        return nullptr;
    const boost::json::value* data = reply.if_contains("data");
    if (data == nullptr) {
        vair_log::error(signature, ": the reply to GET " + path + " holds no 'data' member: " + reply_excerpt(reply));
        return nullptr;
    }
    if (!data->is_array()) {
        vair_log::error(signature, not_array);
        return nullptr;
    }
    if (reply_status_failed(path, signature, reply))
        return nullptr;
    return &data->get_array();
}

int curlAPI::post_task_request(const std::string& path, const std::string& body, const char* signature,
                               std::string* task_id, const char* task_info_text, bool status_required)
{
    std::string text;
    if (process_curl_api_request(config.url + path, RequestType::POST, text, body) != 0)
        return 1;
    const std::string shown_body = vair_json::mask_passwords(body);
    // A redirect is no answer to a creation or deletion: it was not followed.
    if (http_code >= 300) {
        vair_log::error(signature, ": got unexpected http code: " + std::to_string(http_code)
                                       + ", post request was: \n" + shown_body);
        return 1;
    }
    boost::json::value value;
    if (parse_result_string(text, value) != 0)
        return 1;
    const boost::json::object& reply = value.get_object();
    if (reply.empty()) {
        vair_log::error(signature, ": json value is empty. Expected task info.");
        return 1;
    }
    if (status_required && reply.if_contains("status") == nullptr) {
        vair_log::error(signature, ": post request: '" + shown_body + "' got no status in the reply: "
                                       + reply_excerpt(reply));
        return 1;
    }
    for (const auto& member : reply) {
        if (member.key() == "status") {
            const std::string status = vair_json::stripped_text(member.value());
            if (status != "success") {
                vair_log::error(signature, ": post request: '" + shown_body + "' failed. Status: " + status);
                return 1;
            }
        } else if (member.key() == "id" && task_id) {
            *task_id = vair_json::stripped_text(member.value());
            if (task_id->empty()) {
                vair_log::error(signature, ": task_id is empty string");
                return 1;
            }
            KxLogStream(KxLogLvl::Info) << task_info_text << *task_id << std::endl;
        }
    }
    return 0;
}
