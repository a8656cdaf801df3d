// The node that runs a VM, as vAIR names it, goes into virsh's connection URI
// (qemu+ssh://admin@NODE/system) and into the target of ssh (admin@NODE).
// libvirt reads the URI's path and query (command=, keyfile=, no_verify=)
// and ssh reads a leading "-" as an option, so a node is used only when it
// is a host name or an IP address literal; any other text is refused before
// anything is run with it.
#pragma once

#include <string>

namespace vm_node_address {

// True for a host name (letters, digits, "-", "_" and ".", not beginning
// with "-"; an IPv4 address is one) or an IPv6 address literal.
bool is_host_or_ip(const std::string& node);

// The node as the host part of a URI: an IPv6 address in brackets, any
// other node as it is.
std::string uri_host(const std::string& node);

// is_host_or_ip, with an Error naming the VM and the node when it is false.
bool usable(const std::string& vm_name, const std::string& node);

}  // namespace vm_node_address
