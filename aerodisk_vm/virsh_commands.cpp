#include "aerodisk_vm/virsh_commands.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <wctype.h>
#include <locale.h>
#include <utility>

#include "aerodisk_vm/vm_node_address.h"
#include "common/command_runner.h"
#include "common/shell_quote.h"

namespace vm_commands {

namespace {

// The account as the user part of a URI: unreserved characters and the
// sub-delimiters stay, every other byte is percent-encoded.
std::string uri_user(const std::string& account)
{
    static const char* const kHex = "0123456789ABCDEF";
    static const std::string kKept = "-._~!$&'()*+,;=";
    std::string out;
    for (const char c : account) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x80 && std::isalnum(u)) || kKept.find(c) != std::string::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

using korvanex_common::as_path_operand;
using korvanex_common::quote_for_shell;

// A value that the remote shell reads: quoted for it, then for the local shell.
std::string remote_word(const std::string& value)
{
    return quote_for_shell(quote_for_shell(value));
}

// A remote command line passed to ssh as one double-quoted word. Inside double
// quotes the local shell still expands $, ` and \ and ends at ", so a text
// holding any of them is single-quoted instead.
std::string double_quoted_remote_command(const std::string& text)
{
    if (text.find_first_of("\"$`\\") == std::string::npos)
        return "\"" + text + "\"";
    return korvanex_common::shell_single_quote(text);
}

// Made before main: the shutdown's worker runs commands too and must never
// wait for a first initialisation that the parked main flow began.
kx_utils_common::ReplaceableCommandRunner g_command_runner;

kx_utils_common::ReplaceableCommandRunner& command_runner()
{
    return g_command_runner;
}

// The character set of TABLE_LOCALE, loaded once; null when this node lacks
// it, and then virsh falls back to the C locale as well.
locale_t table_locale()
{
    static const locale_t loaded = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loaded;
}

// The length of the valid UTF-8 sequence at `at` and its code point, or 0
// when the bytes there are not one (overlong forms, surrogates and code
// points above U+10FFFF included, as the C library refuses them).
std::size_t utf8_sequence(const std::string& text, std::size_t at, wchar_t& code)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned long value = 0;
    unsigned long least = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, value = lead & 0x1f, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, value = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    if (value < least || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    code = static_cast<wchar_t>(value);
    return length;
}

// One byte as virsh escapes it: "\\x%02x" of a (signed) char cut to four
// characters, so every byte >= 0x80 reads "\xff".
std::string escaped_byte(unsigned char byte)
{
    if (byte >= 0x80)
        return "\\xff";
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

}  // namespace

std::string table_form(const std::string& value)
{
    const locale_t utf8 = table_locale();
    std::string form;
    for (std::size_t at = 0; at < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[at]);
        if (c == '\\' && at + 1 < value.size() && value[at + 1] == 'x') {
            form += "\\x5c";
            ++at;
        } else if (c < 0x80) {
            form += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : escaped_byte(c);
            ++at;
        } else {
            wchar_t code = 0;
            const std::size_t length = utf8 ? utf8_sequence(value, at, code) : 0;
            if (length == 0) {
                form += escaped_byte(c);
                ++at;
            } else if (iswprint_l(static_cast<wint_t>(code), utf8)) {
                form.append(value, at, length);
                at += length;
            } else {
                for (std::size_t i = 0; i < length; ++i)
                    form += escaped_byte(static_cast<unsigned char>(value[at + i]));
                at += length;
            }
        }
    }
    return form;
}

namespace {

bool holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The lines of a command's output, each ended by a line feed or a carriage
// return (virsh ends a progress line with one).
std::vector<std::string> lines_of(const std::string& output)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t end = std::min(output.find_first_of("\r\n", start), output.size());
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

int run_command(const std::string& command, std::string& output)
{
    return command_runner().run(command, output);
}

void set_command_runner(CommandRunner runner)
{
    command_runner().replace(std::move(runner));
}

int run_command(const std::string& command, std::string& output, const kx_utils_common::OutputWatcher& on_output)
{
    return command_runner().run(command, output, on_output);
}

int run_command(const std::string& command, std::string& output, std::chrono::milliseconds limit)
{
    return command_runner().run(command, output, limit);
}

bool node_out_of_reach(int status, const std::string& output)
{
    if (status == 0)
        return false;
    if (status == kSshFailed)
        return true;
    // libvirt's own words (the commands run under MESSAGES_LOCALE) for a
    // connection that could not be made and for one that was lost.
    for (const char* lost : {"failed to connect to the hypervisor", "End of file while reading data",
                             "Cannot recv data", "Cannot write data", "no valid connection"})
        if (holds(output, lost))
            return true;
    return false;
}

bool domain_not_running(int status, const std::string& output)
{
    // libvirt's answer (under MESSAGES_LOCALE) to a request that needs a
    // running domain, such as domjobinfo, when the domain is shut off: the
    // whole of virsh's first error line. A guest agent's own words reach the
    // output only inside libvirt's message about the agent, after its
    // prefix or on the lines after it, never as that line.
    if (status == 0)
        return false;
    for (const std::string& line : lines_of(output))
        if (line.compare(0, 7, "error: ") == 0)
            return line == "error: Requested operation is not valid: domain is not running";
    return false;
}

int ProgressLines::percentage(const std::string& line)
{
    const std::size_t open = line.rfind('[');
    if (open == std::string::npos)
        return -1;
    std::size_t at = line.find_first_not_of(' ', open + 1);
    if (at == std::string::npos)
        return -1;
    int value = 0;
    std::size_t digits = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 3; ++at, ++digits)
        value = value * 10 + (line[at] - '0');
    if (digits == 0)
        return -1;
    // A percentage may carry decimals ("[ 42.00 %]"): its whole part counts.
    if (at < line.size() && line[at] == '.')
        while (++at < line.size() && line[at] >= '0' && line[at] <= '9') {
        }
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos || line[at] != '%' || value > 100)
        return -1;
    return value;
}

int ProgressLines::feed(const char* data, std::size_t size)
{
    int lines = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (c != '\r' && c != '\n') {
            // A progress line is short; anything longer is no progress line.
            if (current_.size() < 256)
                current_ += c;
            continue;
        }
        const int percent = percentage(current_);
        if (percent > best_) {
            ++lines;
            best_ = percent;
        }
        current_.clear();
    }
    return lines;
}

std::string connection_piece(const std::string& vm_node, const std::string& local_node, const std::string& admin)
{
    if (vm_node == local_node)
        return "://";
    return "+ssh://" + quote_for_shell(uri_user(admin)) + "@" + quote_for_shell(vm_node_address::uri_host(vm_node));
}

std::string virsh_prefix(const std::string& x)
{
    return std::string("LANG=C ") + MESSAGES_LOCALE + " " + VIRSH_PATH + " -c qemu" + x + "/system";
}

namespace {

// virsh_prefix with the table locale after LANG=C.
std::string table_virsh_prefix(const std::string& x)
{
    return std::string("LANG=C ") + TABLE_LOCALE + " " + VIRSH_PATH + " -c qemu" + x + "/system";
}

}  // namespace

std::string virsh_operand(const std::string& option, const std::string& value)
{
    if (!value.empty() && value[0] == '-')
        return "--" + option + " " + quote_for_shell(value);
    return quote_for_shell(value);
}

std::string diskspec_value(const std::string& value)
{
    std::string doubled;
    for (const char c : value) {
        doubled += c;
        if (c == ',')
            doubled += ',';
    }
    return doubled;
}

std::vector<BlockDevice> parse_block_devices(const std::string& output, bool only_disks)
{
    static const char* const blank = " \t\r";
    std::vector<BlockDevice> rows;
    std::size_t begin = 0;
    while (begin <= output.size()) {
        std::size_t end = output.find('\n', begin);
        if (end == std::string::npos)
            end = output.size();
        const std::string line = output.substr(begin, end - begin);
        begin = end + 1;

        BlockDevice row;
        std::string* columns[] = {&row.type, &row.device, &row.target};
        std::size_t pos = line.find_first_not_of(blank);
        if (pos == std::string::npos)
            continue;
        for (std::string* column : columns) {
            if (pos == std::string::npos)
                break;
            const std::size_t stop = line.find_first_of(blank, pos);
            *column = line.substr(pos, stop == std::string::npos ? std::string::npos : stop - pos);
            pos = stop == std::string::npos ? stop : line.find_first_not_of(blank, stop);
        }
        if (pos != std::string::npos)
            row.source = line.substr(pos);
        if (!only_disks || row.device == "disk")
            rows.push_back(row);
    }
    return rows;
}

std::string domblklist_command(const std::string& x, const std::string& domain)
{
    return table_virsh_prefix(x) + " -q domblklist " + virsh_operand("domain", domain) + " --details ";
}

std::string ssh_target(const std::string& admin, const std::string& node)
{
    return "ssh " + quote_for_shell(admin) + "@" + quote_for_shell(node);
}

std::string remote_directory_test(const std::string& admin, const std::string& node, const std::string& dir)
{
    return ssh_target(admin, node) + " test -d " + remote_word(as_path_operand(dir));
}

std::string remote_directory_create(const std::string& admin, const std::string& node, const std::string& dir)
{
    return ssh_target(admin, node) + " mkdir " + remote_word(as_path_operand(dir));
}

std::string overlay_path(const std::string& tmp, const std::string& target, const std::string& archive)
{
    return tmp + "/" + target + "." + archive + ".qcow2";
}

std::string snapshot_create_command(const std::string& x, const std::string& domain, const std::string& snapshot_name,
                                    const std::vector<DiskSpec>& disks)
{
    std::string cmd = virsh_prefix(x) + "  snapshot-create-as --domain " + quote_for_shell(domain) + " " +
                      virsh_operand("name", snapshot_name);
    for (const DiskSpec& d : disks) {
        const std::string target = quote_for_shell(diskspec_value(d.target));
        if (d.overlay.empty())
            cmd += " --diskspec " + target + ",snapshot=no ";
        else
            cmd += " --diskspec " + target + ",file=" + quote_for_shell(diskspec_value(d.overlay)) +
                   ",snapshot=external ";
    }
    cmd += " --disk-only --quiesce --atomic --no-metadata";
    return cmd;
}

std::string blockcommit_command(const std::string& x, const std::string& domain, const std::string& target)
{
    return virsh_prefix(x) + " blockcommit " + virsh_operand("domain", domain) + " " +
           virsh_operand("path", target) + " --active --verbose --pivot";
}

std::string blockjob_info_command(const std::string& x, const std::string& domain, const std::string& target)
{
    return virsh_prefix(x) + " blockjob " + virsh_operand("domain", domain) + " " + virsh_operand("path", target) +
           " --info";
}

std::string blockjob_pivot_command(const std::string& x, const std::string& domain, const std::string& target)
{
    return virsh_prefix(x) + " blockjob " + virsh_operand("domain", domain) + " " + virsh_operand("path", target) +
           " --pivot";
}

BlockJob parse_block_job(const std::string& output)
{
    // Read line by line, each on its own: a line that says there is no job,
    // or the active commit's line with its percentage (a percentage alone
    // is too little, since another kind of job, a copy, prints one too).
    BlockJob job = BlockJob::Unknown;
    for (const std::string& line : lines_of(output)) {
        if (holds(line, "No current block job"))
            job = BlockJob::None;
        else if (holds(line, "Active Block Commit")) {
            const int percent = ProgressLines::percentage(line);
            if (percent >= 0)
                return percent == 100 ? BlockJob::Ready : BlockJob::Running;
        }
    }
    return job;
}

std::string remote_remove_command(const std::string& admin, const std::string& node, const std::string& path)
{
    return ssh_target(admin, node) + " " + double_quoted_remote_command("/bin/rm -rf " + quote_for_shell(as_path_operand(path)));
}

std::string remote_presence_test(const std::string& admin, const std::string& node, const std::string& path)
{
    // test -e follows a link, so a dangling one is asked for with test -L.
    const std::string operand = quote_for_shell(as_path_operand(path));
    return ssh_target(admin, node) + " " +
           double_quoted_remote_command("test -e " + operand + " || test -L " + operand);
}

std::string agent_exec_command(const std::string& x, const std::string& domain, const std::string& request)
{
    return virsh_prefix(x) + " qemu-agent-command " + virsh_operand("domain", domain) + " " +
           quote_for_shell(request, korvanex_common::ShellForm::SingleQuoted);
}

std::string agent_status_command(const std::string& x, const std::string& domain, const std::string& request)
{
    return virsh_prefix(x) + "  qemu-agent-command " + virsh_operand("domain", domain) + " " +
           quote_for_shell(request, korvanex_common::ShellForm::SingleQuoted);
}

std::string domjobinfo_command(const std::string& x, const std::string& domain)
{
    return virsh_prefix(x) + " domjobinfo " + virsh_operand("domain", domain);
}

DomainJob parse_domain_job(const std::string& output)
{
    for (const std::string& line : lines_of(output)) {
        static const std::string key = "Job type:";
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        const std::size_t first = value.find_first_not_of(" \t");
        const std::size_t last = value.find_last_not_of(" \t\r");
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        if (value.empty())
            return DomainJob::Unknown;
        return value == "None" ? DomainJob::None : DomainJob::Running;
    }
    return DomainJob::Unknown;
}

}  // namespace vm_commands
