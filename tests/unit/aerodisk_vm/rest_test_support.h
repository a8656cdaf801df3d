// Test support for the vAIR REST client: the fake vAIR started as a child
// process (tests/standins/fake_vair.py) and a logger that captures log lines.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "aerodisk_vm/curl_api.h"
#include "logging/kx_logger.h"

namespace rest_test {

// KX_SOURCE_DIR comes from the build, and the parts are joined with one slash, so `relative` must
// not start with one.
inline std::string source_path(const std::string& relative)
{
    return std::string(KX_SOURCE_DIR) + "/" + relative;
}

inline std::string read_file(const std::string& path)
{
    // Binary mode returns the file's bytes unchanged, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string node_name()
{
    // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte
    // stays zero and the name is terminated even when it is cut short.
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// One request as the fake recorded it.
struct Recorded {
    std::string method;
    std::string path;
    // A vector of pairs rather than a map, so tests can check the order and any repeats of headers
    // as they were sent.
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;

    std::string header(const std::string& name) const
    {
        for (const auto& h : headers)
            if (h.first == name)
                return h.second;
        return "<none>";
    }
};

// The fake vAIR in a child process, serving `scenario` (JSON text) until the
// object is destroyed.
class FakeVair {
public:
    explicit FakeVair(const std::string& scenario)
    {
        // Each instance gets its own unique directory, so two fakes alive at once (one test starts
        // two) never share scenario or record files.
        dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kx-rest-%%%%-%%%%");
        boost::filesystem::create_directories(dir_);
        const std::string scenario_path = (dir_ / "scenario.json").string();
        record_path_ = (dir_ / "requests.jsonl").string();
        // The temporary stream is destroyed at the end of this statement, so the scenario is
        // written and closed before fork and the child finds the whole file.
        std::ofstream(scenario_path) << scenario;

        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        const std::string script = source_path("tests/standins/fake_vair.py");
        pid_ = fork();
        // In the child, stdout becomes the pipe's write end and both original descriptors are
        // closed.
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            // The interpreter itself, found when the build was configured;
            // the fake needs nothing outside the standard library.
            execl(KX_PYTHON, KX_PYTHON, "-S", script.c_str(), "--scenario", scenario_path.c_str(), "--record",
                  record_path_.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit skips the exit handlers and stream flushes
            // copied from the parent, and the child prints nothing to the pipe.
            _exit(127);
        }
        // The parent must close its copy of the write end; otherwise the read below would never
        // see end-of-file if the child dies without printing.
        close(fds[1]);
        // The first line of its output is its URL.
        char c;
        // Reads one byte at a time up to the first newline, so nothing after the URL line is
        // consumed; end-of-file or an error also ends the loop.
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            url_ += c;
        close(fds[0]);
        // An empty first line or one that is not an http URL, as after a failed exec, means no
        // server is listening, so construction throws.
        if (url_.rfind("http://", 0) != 0)
            throw std::runtime_error("the fake vAIR did not start");
    }

    ~FakeVair()
    {
        if (pid_ > 0) {
            // waitpid reaps the terminated child, so the fake has stopped serving before the next
            // test begins.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // remove_all with an error_code reports failure there instead of throwing, which a
        // destructor must not do.
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir_, ec);
    }

    const std::string& url() const { return url_; }
    std::string dir() const { return dir_.string(); }

    // Re-reads the record file on every call, so the result holds every request logged so far.
    // Each line is one JSON object with method, path, body and a headers array of [name, value]
    // pairs; a malformed line or a missing key makes boost::json throw.
    std::vector<Recorded> requests() const
    {
        std::vector<Recorded> out;
        std::ifstream in(record_path_);
        std::string line;
        while (std::getline(in, line)) {
            const auto v = boost::json::parse(line).as_object();
            Recorded r;
            r.method = v.at("method").as_string().c_str();
            r.path = v.at("path").as_string().c_str();
            r.body = v.at("body").as_string().c_str();
            for (const auto& h : v.at("headers").as_array())
                r.headers.emplace_back(h.as_array()[0].as_string().c_str(), h.as_array()[1].as_string().c_str());
            out.push_back(r);
        }
        return out;
    }

    Recorded last() const
    {
        const auto all = requests();
        // Returns a default Recorded with empty fields when nothing was recorded, so callers need
        // not check the size first.
        return all.empty() ? Recorded{} : all.back();
    }

private:
    boost::filesystem::path dir_;
    std::string record_path_;
    std::string url_;
    pid_t pid_ = -1;
};

// Captures every log line while it lives.
class LogCapture {
public:
    LogCapture()
    {
        // The captured lines live in one static vector, so starting a capture discards whatever
        // earlier captures collected.
        lines().clear();
        KxLogStream::read_config_ = false;
        KxLogStream::global_log_level_ = KxLogLvl::InfoMask;
        KxLogStream::log_level_mask_default_loggers_.clear();
        // With Info as the level, no per-logger masks and this Sink as the only default
        // destination, each line the client logs at that level reaches lines().
        KxLogStream::set_default_loggers(std::unique_ptr<KxDestination::KxLogger>(new Sink));
    }
    ~LogCapture() { KxLogStream::default_loggers_.clear(); }

    std::string all() const
    {
        std::string text;
        for (const auto& l : lines())
            text += l;
        return text;
    }
    bool has(const std::string& part) const { return all().find(part) != std::string::npos; }

private:
    class Sink : public KxDestination::KxLogger {
    protected:
        int write_log_impl(const std::string& text) override
        {
            lines().push_back(text);
            return 0;
        }
    };
    // A function-local static shared by every Sink and every LogCapture, so only one capture
    // should be alive at a time.
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> captured;
        return captured;
    }
};

// Settings for a client of `vair` with the scenario's credentials.
inline conf settings_for(const FakeVair& vair)
{
    conf c;
    c.url = vair.url();
    // These match the login and password in the transport tests' default scenario.
    c.username = "admin";
    c.password = "pw";
    // Counted in seconds, as the bound test shows: a setting of 1 ends a reply delayed by 1.5 s.
    c.timeout = 5;
    return c;
}

}  // namespace rest_test
