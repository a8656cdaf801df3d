// OpenSSL's list of digests is asked for on the first question only: most
// runs never verify a signature.
#include "module_framework/openssl_digests.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "common/command_runner.h"
#include "logging/kx_logger.h"

namespace korvanex::module {

namespace {

// The program that verifies the signatures; its list of digests decides.
// Its text is read in the C locale, whatever the client's.
constexpr const char* kOpensslListCommand = "LC_ALL=C /usr/bin/openssl list -digest-algorithms";

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return std::string();
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::set<std::string> listed_digests()
{
    std::string output;
    const int status = kx_utils_common::execute_command(kOpensslListCommand, output);
    if (status != 0) {
        KxLogStream(KxLogLvl::Error) << "Unable to list the digests of OpenSSL: " << kOpensslListCommand
                                     << " ended with " << status << std::endl;
        return {};
    }
    return parse_openssl_digest_list(output);
}

}  // namespace

std::set<std::string> parse_openssl_digest_list(const std::string& output)
{
    std::set<std::string> names;
    std::istringstream lines(output);
    std::string line;
    // OpenSSL 3 indents its entries under headings ("Legacy:",
    // "Provided:"); older versions write one entry a line, unindented. Where
    // any line is indented, only the indented lines are entries; else a line
    // is one when all of it reads as digest names, so that no heading or
    // message gives one.
    bool indented_form = false;
    while (std::getline(lines, line))
        indented_form = indented_form || line.compare(0, 2, "  ") == 0;
    lines.clear();
    lines.str(output);
    while (std::getline(lines, line)) {
        const bool indented = line.compare(0, 2, "  ") == 0;
        if (indented_form && !indented)
            continue;
        std::string entry = trimmed(line);
        const auto provider = entry.rfind(" @ ");
        if (provider != std::string::npos)
            entry = trimmed(entry.substr(0, provider));
        if (entry.size() >= 2 && entry.front() == '{' && entry.back() == '}')
            entry = entry.substr(1, entry.size() - 2);
        const auto arrow = entry.find(" => ");
        if (arrow != std::string::npos)
            entry = entry.substr(0, arrow) + "," + entry.substr(arrow + 4);
        std::vector<std::string> pieces;
        bool all_names = true;
        std::istringstream split(entry);
        std::string piece;
        while (std::getline(split, piece, ',')) {
            piece = trimmed(piece);
            if (has_digest_name_form(piece))
                pieces.push_back(upper(piece));
            else
                all_names = false;
        }
        if (indented || all_names)
            names.insert(pieces.begin(), pieces.end());
    }
    return names;
}

bool has_digest_name_form(const std::string& name)
{
    if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (!std::isalnum(u) && c != '.' && c != '-' && c != '_' && c != '/'))
            return false;
    }
    return true;
}

bool openssl_knows_digest(const std::string& name)
{
    if (!has_digest_name_form(name))
        return false;
    static const std::set<std::string> known = listed_digests();
    return known.count(upper(name)) != 0;
}

}  // namespace korvanex::module
