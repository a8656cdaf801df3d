// Command lines with which the VM module freezes and releases the disks of a
// running VM: virsh on this node, connected to the libvirt of the node that
// runs the VM (directly, or over qemu+ssh), and ssh to that node for the
// work directory and the overlay files.
//
// Each function only builds text. Every inserted value goes through
// korvanex_common::quote_for_shell, so ordinary names and paths give the usual
// command lines byte for byte, and any other value is taken literally by the
// shell; a path operand that begins with "-" gets "./" in front, so that
// test, mkdir and rm read it as a path. What ssh hands to the remote shell is quoted twice: once for the
// remote shell, once for the local one. A name that virsh could read as one
// of its options (it begins with "-") is passed after the option that names
// it (--domain NAME), and a value inside a --diskspec follows virsh's own
// rule there (",," is one literal comma).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/replaceable_command_runner.h"

namespace vm_commands {

// The hypervisor's command-line client, always run from this node.
constexpr const char* VIRSH_PATH = "/usr/bin/virsh";

// The piece X of the connection URI "qemu" + X + "/system": "://" when the VM
// runs on this node, else "+ssh://" + admin + "@" + node (an IPv6 address in
// brackets). The account is percent-encoded where the URI's user part does
// not allow a character ("svc@corp.local" gives svc%40corp.local, which
// libvirt decodes), so an ordinary account stays as it is. The caller has
// checked the node (vm_node_address.h) and the account.
std::string connection_piece(const std::string& vm_node, const std::string& local_node,
                             const std::string& admin);

// The locale of every other virsh command, whose output is read (the job
// type of domjobinfo, the agent's replies, the merge's progress) or
// logged: libvirt translates its texts, and a client's LC_ALL or
// LC_MESSAGES would outrank the LANG=C in front of it.
constexpr const char* MESSAGES_LOCALE = "LC_ALL=C";

// "LANG=C LC_ALL=C /usr/bin/virsh -c qemu" + X + "/system"
std::string virsh_prefix(const std::string& x);

// The locale of virsh's table commands, whose rows are read: under LANG=C
// alone virsh prints every byte >= 0x80 of a path as "\xff", a form that
// no path can be told from, while under C.UTF-8 it prints valid, printable
// UTF-8 as it is. LC_ALL outranks the LANG=C in front of it.
constexpr const char* TABLE_LOCALE = "LC_ALL=C.UTF-8";

// The VM's block devices, one row per device with four columns.
std::string domblklist_command(const std::string& x, const std::string& domain);

// The text that virsh's table (domblklist) prints for `value` under
// TABLE_LOCALE: a character that is valid and printable there as it is; a
// byte of anything else as "\x" and two hex digits of the byte read as a
// signed char, so a control byte gives its own code ("\x09") and a byte
// >= 0x80 gives "\xff" whatever its value; and a backslash followed by "x"
// as "\x5c". Many paths may give one form, so a row is compared with the
// form of the path expected there, and never decoded into a path.
std::string table_form(const std::string& value);

// A value where virsh reads a positional argument: as it is (quoted for the
// shell), or, when virsh would take it for an option because it begins with
// "-", after the option that names that argument ("--domain NAME").
std::string virsh_operand(const std::string& option, const std::string& value);

// A value inside a --diskspec, where virsh separates the fields at commas
// and reads ",," as one literal comma: every comma doubled.
std::string diskspec_value(const std::string& value);

// One row of the block-device list (virsh domblklist --details).
struct BlockDevice {
    std::string type;
    std::string device;
    std::string target;
    std::string source;
};

// The rows of the block-device list as virsh prints them: the first three
// columns (type, device, target) are separated by runs of blanks or tabs;
// the source is the rest of the row as virsh prints it (table_form), blanks
// included: virsh does not pad its last column, so blanks that end the row
// end the path. Empty rows are skipped; with `only_disks`
// only the rows whose device is "disk" are kept.
std::vector<BlockDevice> parse_block_devices(const std::string& output, bool only_disks);

// "ssh admin@node": the target of every ssh command line.
std::string ssh_target(const std::string& admin, const std::string& node);

// Test for, and creation of, the work directory on the VM's node.
std::string remote_directory_test(const std::string& admin, const std::string& node, const std::string& dir);
std::string remote_directory_create(const std::string& admin, const std::string& node, const std::string& dir);

// Where the snapshot overlay of the disk `target` is written on the VM's node:
// tmp + "/" + target + "." + archive + ".qcow2".
std::string overlay_path(const std::string& tmp, const std::string& target, const std::string& archive);

// One disk of the snapshot: its guest device name and its overlay path; an
// empty overlay stands for a disk that gets no overlay (snapshot=no).
struct DiskSpec {
    std::string target;
    std::string overlay;
};

// The atomic, disk-only external snapshot of the listed disks, named after
// the archive. The caller never runs it without a disk that gets an overlay,
// and names every disk of the VM: a disk left out would get an overlay of
// libvirt's own choosing, which nothing merges.
std::string snapshot_create_command(const std::string& x, const std::string& domain, const std::string& snapshot_name,
                                    const std::vector<DiskSpec>& disks);

// The active block commit that merges the overlay of `target` back into its
// image and pivots the VM onto the image again.
std::string blockcommit_command(const std::string& x, const std::string& domain, const std::string& target);

// Removal of a merged overlay on the VM's node.
std::string remote_remove_command(const std::string& admin, const std::string& node, const std::string& path);

// Whether anything (a dangling link included) stands at `path` on the VM's
// node: exit status 0 when something does, 1 when nothing does.
std::string remote_presence_test(const std::string& admin, const std::string& node, const std::string& path);

// The guest-agent commands (the request texts come from guest_agent.h).
std::string agent_exec_command(const std::string& x, const std::string& domain, const std::string& request);
std::string agent_status_command(const std::string& x, const std::string& domain, const std::string& request);

// The VM module runs its virsh and ssh commands through run_command, which
// calls kx_utils_common::execute_command (output appended, exit status
// returned). In-process tests replace it to play the hypervisor; an empty
// function restores the real one.
using CommandRunner = kx_utils_common::CommandRunner;
int run_command(const std::string& command, std::string& output);
void set_command_runner(CommandRunner runner);
// The same for a command whose output is followed while it runs (the
// merge's progress); with a replaced runner `on_output` sees the whole
// output at the end.
int run_command(const std::string& command, std::string& output, const kx_utils_common::OutputWatcher& on_output);
// The same for a command that may run at most `limit` (see execute_command).
int run_command(const std::string& command, std::string& output, std::chrono::milliseconds limit);

// ssh's own exit status when it could not reach the node (or lost it);
// a remote command's status is passed on as it is.
constexpr int kSshFailed = 255;

// Whether a virsh or ssh command that ended with `status` and printed
// `output` failed because the VM's node could not be reached: ssh's own
// failure, or virsh reporting that its connection to the hypervisor could
// not be made or was lost. Any other failure is the node's answer (the VM
// module counts the answers in NodeOutage).
bool node_out_of_reach(int status, const std::string& output);

// Whether a failed virsh command reports that the domain is not running:
// the hypervisor's positive statement that no job of the domain runs (a
// shut-off domain has none).
bool domain_not_running(int status, const std::string& output);

// The progress lines of a job that virsh follows with --verbose ("Block
// commit: [ 42 %]"), each ended by a carriage return (or a line feed), fed
// piece by piece as the output arrives. A line counts as progress only when
// its percentage is higher than any before it in this job: a job that
// repeats its state, or whose lines go back and forth, has not moved.
class ProgressLines {
public:
    // `best`: the highest percentage that the job reported before this
    // reader began to follow it (-1: none).
    explicit ProgressLines(int best = -1) : best_(best) {}
    // The number of progress lines that `size` more bytes completed.
    int feed(const char* data, std::size_t size);
    // The highest percentage seen so far (-1: none).
    int best() const { return best_; }

    // The percentage of one line ("[ 42 %]"), -1 when it holds none.
    static int percentage(const std::string& line);

private:
    std::string current_;
    int best_;
};

// The block job of one disk (an active commit runs as one, and goes on in
// the hypervisor when the virsh that asked for it lost its connection):
// "blockjob DOMAIN TARGET --info" prints the job's type and progress
// ("Active Block Commit: [ 42 %]"), or that there is none; an active
// commit that has copied everything waits at 100 % for its pivot, which
// "blockjob DOMAIN TARGET --pivot" asks for.
std::string blockjob_info_command(const std::string& x, const std::string& domain, const std::string& target);
std::string blockjob_pivot_command(const std::string& x, const std::string& domain, const std::string& target);
// What an info output says of the disk: an active commit still copying
// (Running), one at its end that waits for the pivot (Ready), no job
// (None), or anything else (Unknown: another kind of job, or a text not
// understood), which never leads to a pivot.
enum class BlockJob { Running, Ready, None, Unknown };
BlockJob parse_block_job(const std::string& output);

// The domain job of the VM (a snapshot runs as one): "domjobinfo" prints
// "Job type:" with "None" when no job runs.
std::string domjobinfo_command(const std::string& x, const std::string& domain);
// What a domjobinfo output says: a job runs, none runs, or it cannot be read
// (which proves neither).
enum class DomainJob { Running, None, Unknown };
DomainJob parse_domain_job(const std::string& output);

}  // namespace vm_commands
