#include "token_command.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "cli.h"
#include "config.h"
#include "parsers.h"

namespace gateway {
namespace {

constexpr char program[] = "hr31vnt-gateway: ";
constexpr char command_form[] = "token new NAME SCOPE (--config FILE | --tokens-file FILE)";

// The kernel's random bytes, as many as asked for.
std::array<unsigned char, token_random_bytes> random_bytes()
{
    std::array<unsigned char, token_random_bytes> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("no random bytes: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

// RFC 4648's base64url without padding: letters, digits, '-' and '_', all of them
// characters of a Bearer token.
std::string base64url(const std::array<unsigned char, token_random_bytes>& bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    unsigned int bits = 0;
    int held = 0;
    for (const unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += alphabet[(bits >> held) & 0x3F];
        }
    }
    if (held > 0) text += alphabet[(bits << (6 - held)) & 0x3F];
    return text;
}

// The tokens file the command writes, with the file of the one older token beside it when
// a configuration names both; empty, with the reason on `err`, when there is none.
struct TokenFiles {
    std::string tokens_file;
    std::string token_file;
};
TokenFiles files_of(const NewToken& command, std::ostream& err)
{
    if (command.config_file.empty()) return {command.tokens_file, ""};
    std::vector<std::string> faults;
    const GatewayConfig config = load_config(command.config_file, faults);
    if (!config.tokens_file.empty()) return {config.tokens_file, config.token_file};
    // The configuration's other keys are not this command's to mend.
    const std::string key = tokens_file_key();
    bool told = false;
    for (const std::string& fault : faults)
        if (!config.source.isObject() || fault.compare(0, key.size() + 1, key + ":") == 0) {
            err << program << command.config_file << ": " << fault << '\n';
            told = true;
        }
    if (!told)
        err << program << command.config_file << " names no " << key << ": give it one, or give --tokens-file FILE\n";
    return {};
}

std::string system_error(const std::string& what, const std::string& path)
{
    return std::string(program) + "cannot " + what + " " + path + ": " + std::strerror(errno) + "\n";
}

// Syncs the folder of `path`, so that a file just made there outlives a power cut.
void sync_folder_of(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

NewToken new_token_command(const std::vector<std::string>& words, const std::string& config_file,
                           const std::string& tokens_file)
{
    if (words.empty() || words[0] != "new") throw tools::UsageError(std::string("usage: ") + command_form);
    if (words.size() != 3) throw tools::UsageError(std::string("usage: ") + command_form);
    if (config_file.empty() == tokens_file.empty())
        throw tools::UsageError("token new takes --config FILE or --tokens-file FILE, one of them");
    NewToken command;
    command.name = tools::value_or_usage(tools::parse_name(words[1]), "NAME", words[1]);
    const std::optional<Scope> scope = scope_named(words[2]);
    if (!scope) throw tools::UsageError("SCOPE must be " + scope_choice() + ", not \"" + words[2] + "\"");
    command.scope = *scope;
    command.config_file = config_file;
    command.tokens_file = tokens_file;
    return command;
}

int run_new_token(const NewToken& command, std::ostream& out, std::ostream& err)
{
    const TokenFiles files = files_of(command, err);
    const std::string& path = files.tokens_file;
    if (path.empty()) return 2;

    // The names of the file as it is, and of the older token file's one token.
    std::vector<std::string> ignored;
    const TokenStore kept = TokenStore::load(files.token_file, path, ignored);
    if (kept.has_name(command.name)) {
        err << program << path << ": the name " << command.name << " is taken\n";
        return 2;
    }

    bool made = true;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) {
        err << system_error(made ? "make" : "open", path);
        return 1;
    }
    struct stat info {};
    ::fstat(fd, &info);
    // A last line without its line end gets one first: the new line stands alone.
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) != 1) last = '\n';

    const std::string token = base64url(random_bytes());
    const std::string line = std::string(last == '\n' ? "" : "\n") + command.name + " " + scope_name(command.scope) +
                             " " + TokenStore::digest_text(token) + "\n";
    // One write of the whole line: another writer's line goes before or after it, never
    // into it.
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) {
        if (written > 0 && written != static_cast<ssize_t>(line.size())) {
            const int why = errno;
            const int ignored_result = ::ftruncate(fd, info.st_size);  // no half line left behind
            (void)ignored_result;
            errno = why;
        }
        err << system_error("write", path);
        ::close(fd);
        return 1;
    }
    ::close(fd);
    if (made) sync_folder_of(path);

    out << token << '\n';
    err << program << "token " << command.name << " (scope " << scope_name(command.scope) << ") added to " << path
        << " as its sha256 digest; the token is shown this once, on standard output. A running gateway reads its "
           "tokens again on SIGHUP: systemctl reload hr31vnt-gateway\n";
    if (!made && (info.st_mode & S_IROTH) != 0)
        err << program << path << " is readable by every user: chmod o-r " << path << '\n';
    return 0;
}

}  // namespace gateway
