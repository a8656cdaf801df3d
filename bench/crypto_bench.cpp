// Throughput of the crypto primitives against OpenSSL, on 16 KiB buffers:
//   - SHA-256 through each block function this processor can run, against
//     OpenSSL's EVP SHA-256 on its default path and with its SHA extensions
//     masked;
//   - Kuznyechik counter mode against "kuznyechik-ctr" of the GOST provider.
// Prints each ratio ours / reference (above 1: ours is faster).
//
// OpenSSL reads its capability mask (OPENSSL_ia32cap) once, when libcrypto
// initialises, so the masked measurement runs in a second process: this
// program starts itself again with the mask set and reads one number back.
#include "crypto/cpuinfo.h"
#include "crypto/ctr.h"
#include "crypto/kuznyechik.h"
#include "crypto/sha256.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t buffer_size = 16 * 1024;
const char* const masked_child_flag = "--openssl-sha-masked";
// OpenSSL's capability word 2 is CPUID leaf 7 EBX; bit 29 there is the SHA
// extensions. "~" clears the bits given.
const char* const sha_extensions_mask = ":~0x20000000";

std::vector<unsigned char> test_buffer()
{
    std::vector<unsigned char> b(buffer_size);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i * 131 + 7);
    return b;
}

const unsigned char bench_key[32] = {
    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
};
const unsigned char bench_iv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xce, 0xf0};

// ---- SHA-256 -------------------------------------------------------------

cppcrypto::cpu_info::cpu_info_impl record_for(cppcrypto::sha256_block_path path)
{
    cppcrypto::cpu_info::cpu_info_impl r;
    switch (path) {
    case cppcrypto::sha256_block_path::avx2:
        return cppcrypto::cpu_info::features();
    case cppcrypto::sha256_block_path::sse41:
        r.ecx1_[19] = true;
        [[fallthrough]];
    case cppcrypto::sha256_block_path::sse2:
        r.edx1_[26] = true;
        break;
    case cppcrypto::sha256_block_path::portable:
        break;
    }
    return r;
}

void ours_sha256(benchmark::State& state, cppcrypto::sha256_block_path path)
{
    const auto data = test_buffer();
    cppcrypto::sha256 h(record_for(path));
    unsigned char digest[32];
    for (auto _ : state) {
        h.hash_string(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void openssl_sha256(benchmark::State& state)
{
    const auto data = test_buffer();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[32];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

// ---- Kuznyechik counter mode ------------------------------------------------

void ours_kuznyechik_ctr(benchmark::State& state)
{
    const auto data = test_buffer();
    std::vector<unsigned char> out(data.size());
    cppcrypto::ctr c{cppcrypto::kuznyechik()};
    c.init(bench_key, sizeof bench_key, bench_iv, sizeof bench_iv);
    for (auto _ : state) {
        c.encrypt(data.data(), data.size(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

EVP_CIPHER* gost_ctr_cipher()
{
    static EVP_CIPHER* cipher = [] {
        OSSL_PROVIDER_load(nullptr, "default");
        if (!OSSL_PROVIDER_load(nullptr, "gostprov"))
            return static_cast<EVP_CIPHER*>(nullptr);
        return EVP_CIPHER_fetch(nullptr, "kuznyechik-ctr", nullptr);
    }();
    return cipher;
}

void gost_kuznyechik_ctr(benchmark::State& state)
{
    EVP_CIPHER* cipher = gost_ctr_cipher();
    if (!cipher) {
        state.SkipWithError("the GOST provider (gostprov) could not be loaded");
        return;
    }
    const auto data = test_buffer();
    std::vector<unsigned char> out(data.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, bench_key, bench_iv);
    int len = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), int(data.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    EVP_CIPHER_CTX_free(ctx);
}

// Both implementations must give the same bytes, or the comparison is void.
bool outputs_agree(std::string& note)
{
    const auto data = test_buffer();
    unsigned char ours[32], theirs[32];
    unsigned int len = 0;
    cppcrypto::sha256().hash_string(data.data(), data.size(), ours);
    EVP_Digest(data.data(), data.size(), theirs, &len, EVP_sha256(), nullptr);
    bool ok = std::memcmp(ours, theirs, 32) == 0;
    if (!ok)
        note += " SHA-256 digests differ;";

    EVP_CIPHER* cipher = gost_ctr_cipher();
    if (cipher && EVP_CIPHER_get_iv_length(cipher) == int(sizeof bench_iv)) {
        std::vector<unsigned char> a(data.size()), b(data.size());
        cppcrypto::ctr c{cppcrypto::kuznyechik()};
        c.init(bench_key, sizeof bench_key, bench_iv, sizeof bench_iv);
        c.encrypt(data.data(), data.size(), a.data());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex(ctx, cipher, nullptr, bench_key, bench_iv);
        EVP_EncryptUpdate(ctx, b.data(), &n, data.data(), int(data.size()));
        EVP_CIPHER_CTX_free(ctx);
        if (a != b) {
            ok = false;
            note += " Kuznyechik counter-mode outputs differ;";
        }
    }
    return ok;
}

// Collects the median bytes per second of each benchmark by name, and
// prints the runs as usual.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred && r.run_type == Run::RT_Aggregate &&
                r.aggregate_name == "median")
                rate[r.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Each figure is the median of several runs: the machine may be busy.
constexpr int repetitions = 7;

benchmark::internal::Benchmark* setup(benchmark::internal::Benchmark* b)
{
    return b->Repetitions(repetitions)->DisplayAggregatesOnly(true)->MinTime(0.2);
}

struct masked_result {
    double rate = 0;                      // OpenSSL, bytes per second
    std::map<std::string, double> ratio;  // ours / OpenSSL, by block function
};

// Runs this program again with OpenSSL's SHA extensions masked; the child
// times OpenSSL and each of our block functions side by side and reports
// the ratios.
masked_result measure_masked_openssl(const char* self)
{
    masked_result result;
    int fd[2];
    if (pipe(fd) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], STDOUT_FILENO);
        close(fd[0]);
        close(fd[1]);
        setenv("OPENSSL_ia32cap", sha_extensions_mask, 1);
        execl("/proc/self/exe", self, masked_child_flag, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fputs(text.c_str(), stdout);

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The reporter's colour codes may precede the tag.
        const auto at = line.find("masked_");
        if (at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at));
        std::string tag, name;
        words >> tag;
        if (tag == "masked_rate") {
            words >> result.rate;
        } else if (tag == "masked_ratio") {
            double r = 0;
            words >> name >> r;
            result.ratio[name] = r;
        }
    }
    return result;
}

const char* path_name(cppcrypto::sha256_block_path p)
{
    switch (p) {
    case cppcrypto::sha256_block_path::portable: return "portable";
    case cppcrypto::sha256_block_path::sse2: return "sse2";
    case cppcrypto::sha256_block_path::sse41: return "sse4";
    case cppcrypto::sha256_block_path::avx2: return "avx2_rorx";
    }
    return "?";
}

std::string ours_sha_name(cppcrypto::sha256_block_path p)
{
    return std::string("ours_sha256_") + path_name(p);
}

// The block functions this processor can run.
std::vector<cppcrypto::sha256_block_path> sha256_paths()
{
    using cppcrypto::sha256_block_path;
    std::vector<sha256_block_path> paths = {sha256_block_path::portable};
    if (cppcrypto::cpu_info::sse2())
        paths.push_back(sha256_block_path::sse2);
    if (cppcrypto::cpu_info::sse41())
        paths.push_back(sha256_block_path::sse41);
    if (cppcrypto::select_sha256_block_path(cppcrypto::cpu_info::features()) == sha256_block_path::avx2)
        paths.push_back(sha256_block_path::avx2);
    return paths;
}

// The command line with the repetitions of all benchmarks interleaved at
// random, so that a passing burst of load hits all of them alike.
std::vector<char*> with_interleaving(int argc, char** argv)
{
    static char flag[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, flag);
    args.push_back(nullptr);  // argv ends with a null pointer
    return args;
}

}  // namespace

int main(int argc, char** argv)
{
    const auto paths = sha256_paths();
    if (argc > 1 && std::strcmp(argv[1], masked_child_flag) == 0) {
        // Ours and the masked reference in one process, their repetitions
        // interleaved, so that both see the same load on the machine.
        for (auto p : paths)
            setup(benchmark::RegisterBenchmark(ours_sha_name(p).c_str(), ours_sha256, p));
        setup(benchmark::RegisterBenchmark("openssl_sha256_masked", openssl_sha256));
        auto args = with_interleaving(argc, argv);
        int n = int(args.size()) - 1;
        benchmark::Initialize(&n, args.data());
        collecting_reporter rep;
        benchmark::RunSpecifiedBenchmarks(&rep);
        const double masked = rep.rate["openssl_sha256_masked"];
        std::printf("masked_rate %.0f\n", masked);
        for (auto p : paths)
            std::printf("masked_ratio %s %.4f\n", path_name(p), masked > 0 ? rep.rate[ours_sha_name(p)] / masked : 0.0);
        return 0;
    }

    // The masked reference first, alone, so that the two processes do not
    // compete for the processor.
    masked_result masked = measure_masked_openssl(argv[0]);

    for (auto p : paths)
        setup(benchmark::RegisterBenchmark(ours_sha_name(p).c_str(), ours_sha256, p));
    setup(benchmark::RegisterBenchmark("openssl_sha256_default", openssl_sha256));
    setup(benchmark::RegisterBenchmark("ours_kuznyechik_ctr", ours_kuznyechik_ctr));
    setup(benchmark::RegisterBenchmark("gost_provider_kuznyechik_ctr", gost_kuznyechik_ctr));

    auto args = with_interleaving(argc, argv);
    int n = int(args.size()) - 1;
    benchmark::Initialize(&n, args.data());
    collecting_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();

    std::string note;
    const bool agree = outputs_agree(note);
    std::printf("\nOutputs of ours and the references: %s%s\n", agree ? "identical" : "DIFFER:", note.c_str());
    std::printf("OpenSSL SHA-256: default %.0f MiB/s, SHA extensions masked %.0f MiB/s\n",
                rep.rate["openssl_sha256_default"] / 1048576.0, masked.rate / 1048576.0);
    std::printf("\nRatios, ours / reference (throughput, 16 KiB buffers):\n");
    const double def = rep.rate["openssl_sha256_default"];
    for (auto p : paths) {
        const double r = rep.rate[ours_sha_name(p)];
        std::printf("  sha256 %-10s vs OpenSSL default: %5.2fx   vs OpenSSL SHA ext. masked: %5.2fx\n",
                    path_name(p), def > 0 ? r / def : 0.0, masked.ratio[path_name(p)]);
    }
    const double gost = rep.rate["gost_provider_kuznyechik_ctr"];
    std::printf("  kuznyechik ctr      vs GOST provider:    %5.2fx\n",
                gost > 0 ? rep.rate["ours_kuznyechik_ctr"] / gost : 0.0);
    return agree ? 0 : 1;
}
