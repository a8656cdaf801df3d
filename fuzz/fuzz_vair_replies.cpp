// The replies of the vAIR REST API, read by the REST client's endpoint
// operations.
//
// A small HTTP server on the loopback interface (a thread of this process)
// answers every request of the client. The first byte of the input picks the
// operation, the second the HTTP status, the rest is the reply body. The
// login gets a fixed token unless the login reply itself is fuzzed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "fuzz/fuzz_support.h"

namespace {

class ReplyServer {
public:
    ReplyServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void set(int status, const std::string& body, bool fuzz_login)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = body;
        fuzz_login_ = fuzz_login;
    }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            answer(client, read_request(client));
            ::close(client);
        }
    }

    // The request line and headers, and as much of the body as the
    // Content-Length names.
    static std::string read_request(int client)
    {
        std::string request;
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || request.size() < wanted) {
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
            const auto end = request.find("\r\n\r\n");
            if (end != std::string::npos && wanted == std::string::npos) {
                std::size_t body_length = 0;
                const auto field = request.find("Content-Length: ");
                if (field != std::string::npos && field < end)
                    body_length = std::strtoul(request.c_str() + field + 16, nullptr, 10);
                wanted = end + 4 + body_length;
            }
        }
        return request;
    }

    void answer(int client, const std::string& request)
    {
        int status;
        std::string body;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool login = request.find("/api/v2/auth/login/") != std::string::npos;
            status = login && !fuzz_login_ ? 200 : status_;
            body = login && !fuzz_login_ ? std::string("{\"token\": \"fuzz-token\"}") : body_;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " Reply\r\nContent-Type: application/json\r\n"
                            + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
                            + body;
        std::size_t done = 0;
        while (done < reply.size()) {
            const ssize_t n = ::send(client, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    unsigned short port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    bool fuzz_login_ = false;
};

ReplyServer* server = nullptr;

disk vm_disk(const char* storage)
{
    disk d;
    d.id = "vol-1";
    d.storage = storage;
    return d;
}

disk_to_create volume(const char* pool_type)
{
    disk_to_create d;
    d.name = "disk-1";
    d.pool_type = pool_type;
    d.id = "vol-1";
    d.share_id = "share-1";
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_fuzz::quiet_process();
    server = new ReplyServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    static const int statuses[] = {200, 200, 200, 201, 403, 404, 500, 200};
    const unsigned operation = data[0] % 16;
    server->set(statuses[data[1] % 8], kx_fuzz::as_text(data + 2, size - 2), operation == 15);

    conf settings;
    settings.url = server->url();
    settings.username = "admin";
    settings.password = "secret";
    settings.timeout = 10;
    curlAPI api(settings);

    std::string text = "vm-1";
    std::string task_id;
    int state = 0;
    bool running = false, found = false;
    vm_conf config;
    std::vector<aerodisk_vm_info> machines;
    std::vector<pool_info> pools;
    disk d;
    disk_to_create v;
    switch (operation) {
    case 0:
        if (api.version(text) == 0) {
            KxModuleAeroDiskVm module(make_module_options());
            vair_version version;
            module.parse_aerodisk_version(text, version);
        }
        break;
    case 1: api.get_VM_list(machines); break;
    case 2:
        if (api.get_VM_config("vm-1", config) == 0)
            config.out();  // the create-VM body is rendered from what was read
        break;
    case 3: api.get_VM_state("vm-1", running, text); break;
    case 4: api.get_pools_info("rdfs", pools); break;
    case 5: api.get_pools_info("acfs", pools); break;
    case 6: api.get_pools_info("nfs", pools); break;
    case 7: d = vm_disk("rdfs"); api.get_disk_info(d); break;
    case 8: d = vm_disk("nfs"); api.get_disk_info(d); break;
    case 9: v = volume("acfs"); api.disk_exists_by_name(v, found); break;
    case 10: d = vm_disk("rdfs"); d.name = "disk-1"; api.create_disk(d, task_id); break;
    case 11: v = volume("nfs"); api.delete_disk(v); break;
    case 12: api.get_task_state("task-1", state); break;
    case 13: {
        std::string body = "{}";
        api.create_VM(body, task_id);
        api.delete_VM("vm-1", task_id);
        break;
    }
    case 14: api.get_free_instance_name(text); break;
    case 15: api.login(); break;
    }
    return 0;
}
