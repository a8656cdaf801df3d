// The replies of the vAIR REST API, read by the REST client's endpoint
// operations and by the following of a platform task.
//
// A small HTTP server on the loopback interface (a thread of this process)
// answers the client's requests. The first byte of the input picks the
// operation, the second holds switches (bit 0: curl_verbose, so the request
// and reply lines are logged with their passwords masked and libcurl's
// trace runs; bit 1: the login reply is fuzzed too). The rest is a sequence
// of replies separated by "\n--next--\n": the first byte of each picks the
// HTTP status, the rest is the body. The n-th request gets the n-th reply,
// and the last one answers every later request, so a multi-request flow (a
// task created and then polled) sees different bodies. Without bit 1 the
// login gets a fixed token and takes no reply of the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aerodisk_vm/curl_api.h"
#include "aerodisk_vm/kx_module_aerodisk_vm.h"
#include "aerodisk_vm/vair_task_wait.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Reply {
    int status;
    std::string body;
};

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

    void set(std::vector<Reply> replies, bool fuzz_login)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_ = std::move(replies);
        next_ = 0;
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

    Reply next_reply(const std::string& request)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool login = request.find("/api/v2/auth/login/") != std::string::npos;
        if (login && !fuzz_login_)
            return Reply{200, "{\"token\": \"fuzz-token\"}"};
        if (replies_.empty())
            return Reply{200, ""};
        const Reply& reply = replies_[next_];
        if (next_ + 1 < replies_.size())
            ++next_;
        return reply;
    }

    void answer(int client, const std::string& request)
    {
        const Reply r = next_reply(request);
        std::string reply = "HTTP/1.1 " + std::to_string(r.status) + " Reply\r\nContent-Type: application/json\r\n"
                            + "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n"
                            + r.body;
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
    std::vector<Reply> replies_;
    std::size_t next_ = 0;
    bool fuzz_login_ = false;
};

ReplyServer* server = nullptr;

disk vm_disk(const char* storage)
{
    disk d;
    d.id = "vol-1";
    d.name = "disk-1";
    d.storage = storage;
    d.size = "1048576";
    d.drivertype = "\"qcow2\"";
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

const vair_task_texts kTaskTexts = {"Task ID: ", "Task failed. ", "Task completed with warnings",
                                    "Task completed", "Done"};

// A created task followed as the deployment and the archiving follow it;
// a few polls suffice to reach every state.
void follow(curlAPI& api, const std::string& task_id)
{
    int last_state = -1;
    follow_vair_task(api, task_id, last_state, kTaskTexts, 4);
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
    const unsigned operation = data[0] % 18;
    const bool verbose = (data[1] & 1) != 0;
    const bool fuzz_login = (data[1] & 2) != 0 || operation == 15;
    std::vector<Reply> replies;
    for (const std::string& piece : kx_fuzz::split(kx_fuzz::as_text(data + 2, size - 2), "\n--next--\n")) {
        if (piece.empty())
            replies.push_back(Reply{200, ""});
        else
            replies.push_back(Reply{statuses[static_cast<unsigned char>(piece[0]) % 8], piece.substr(1)});
    }
    server->set(std::move(replies), fuzz_login);

    conf settings;
    settings.url = server->url();
    settings.username = "admin";
    settings.password = "secret";
    settings.timeout = 10;
    settings.curl_verbose = verbose;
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
    case 10:
        // A restored disk: created, found by name, its task followed.
        d = vm_disk("rdfs");
        if (api.create_disk(d, task_id) == 0) {
            v = volume("rdfs");
            api.disk_exists_by_name(v, found);
            follow(api, task_id);
            std::vector<disk_to_create> settled;
            api.volumes_by_name(v, settled);
        }
        break;
    case 11: v = volume("nfs"); api.delete_disk(v); break;
    case 12:
        api.get_task_state("task-1", state);
        follow(api, "task-1");
        break;
    case 13: {
        // A restored VM: a free name, the VMs before the request, the VM
        // created, its task followed.
        std::string body = "{\"name\": \"vm-1\", \"password\": \"console\"}";
        std::vector<vair_vm_entry> before;
        if (api.get_free_instance_name(text) == 0 && api.get_VM_entries(before) == 0
            && api.create_VM(body, task_id) == 0)
            follow(api, task_id);
        break;
    }
    case 14: api.get_free_instance_name(text); break;
    case 15: api.login(); break;
    case 16:
        // Archiving: the VM deleted and the deletion task followed.
        if (api.delete_VM("vm-1", task_id) == 0)
            follow(api, task_id);
        break;
    case 17:
        // Backup preparation: the configuration, the state and each disk.
        if (api.get_VM_config("vm-1", config) == 0 && api.get_VM_state("vm-1", running, text) == 0)
            for (std::size_t i = 0; i < config.disks.size() && i < 8; ++i)
                api.get_disk_info(config.disks[i]);
        break;
    }
    return 0;
}
