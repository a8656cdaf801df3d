/*
 * Builds the guest-exec and guest-exec-status request texts for the QEMU guest agent and reads the
 * pid and the exit state out of its replies. Both parsers go through find_return_object, which
 * tolerates text around the reply and takes the first parsed object that carries a "return"
 * object. integer_member then accepts only integers that fit a signed 64-bit value.
 */
#include "aerodisk_vm/guest_agent.h"

#include <boost/json.hpp>

#include "aerodisk_vm/vair_json.h"

namespace guest_agent {

namespace {

// The "return" object of the first JSON object in `output` that has one.
// The output of virsh may carry other lines (warnings joined from standard
// error), so every "{" is tried as the start of the reply.
bool find_return_object(const std::string& output, boost::json::object& result)
{
    for (std::size_t pos = output.find('{'); pos != std::string::npos; pos = output.find('{', pos + 1)) {
        boost::json::parser parser;
        boost::system::error_code ec;
        // write_some stops at the end of one complete value, so lines after the reply are not an
        // error.
        parser.write_some(output.data() + pos, output.size() - pos, ec);
        if (ec)
            continue;
        boost::json::value value = parser.release();
        // An object without "return", or with "return": 5, is skipped, and the search goes on from
        // the next "{", which may lie inside that object.
        if (!value.is_object())
            continue;
        const boost::json::value* ret = value.as_object().if_contains("return");
        if (ret == nullptr || !ret->is_object())
            continue;
        result = ret->as_object();
        return true;
    }
    return false;
}

bool integer_member(const boost::json::object& obj, const char* name, long long& out)
{
    const boost::json::value* v = obj.if_contains(name);
    if (v == nullptr)
        return false;
    if (v->is_int64()) {
        out = v->get_int64();
        return true;
    }
    // An unsigned value is taken only up to INT64_MAX; larger values and doubles such as 12.0 give
    // false.
    if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<long long>(v->get_uint64());
        return true;
    }
    return false;
}

}  // namespace

std::string argument_list(const std::string& args)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = args.find(' ', start);
        // For "-f /x": the first piece is "-f", start becomes 3, then the second piece is "/x" and
        // the loop ends.
        const std::string piece = args.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        if (start > 0)
            out += ", ";
        out += vair_json::quoted(piece);
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    return out;
}

std::string exec_request(const std::string& path, const std::string& quoted_args)
{
    return "{\"execute\":\"guest-exec\", \"arguments\":{\"path\":" + vair_json::quoted(path) + ",\"arg\":[" +
           quoted_args + "]}}";
}

std::string exec_status_request(long long pid)
{
    return "{\"execute\":\"guest-exec-status\", \"arguments\":{\"pid\":" + std::to_string(pid) + "}}";
}

bool parse_exec_pid(const std::string& output, long long& pid)
{
    boost::json::object ret;
    return find_return_object(output, ret) && integer_member(ret, "pid", pid);
}

bool parse_exec_status(const std::string& output, ExecStatus& status)
{
    boost::json::object ret;
    if (!find_return_object(output, ret))
        return false;
    // Reset so that nothing from an earlier reply carries over.
    status = ExecStatus{};
    const boost::json::value* exited = ret.if_contains("exited");
    status.exited = exited != nullptr && exited->is_bool() && exited->get_bool();
    // A missing or non-integer exitcode leaves has_exit_code false and exit_code 0.
    status.has_exit_code = integer_member(ret, "exitcode", status.exit_code);
    // True even without exited or exitcode; only a missing "return" object fails.
    return true;
}

}  // namespace guest_agent
