#pragma once
// hr31vnt-gateway token new NAME SCOPE: a token made from the kernel's random source,
// appended to a tokens file as its digest alone, and shown once.

#include <iosfwd>
#include <string>
#include <vector>

#include "api/tokens.h"

namespace gateway {

struct NewToken {
    std::string name;
    Scope scope = Scope::read;
    std::string config_file;  // whose tokens_file takes it; or
    std::string tokens_file;  // the file named on the command line
};

// The command from its words after "token" and its options; a tools::UsageError when
// they are not as it takes them.
NewToken new_token_command(const std::vector<std::string>& words, const std::string& config_file,
                           const std::string& tokens_file);

// Makes the token and appends "NAME SCOPE sha256:DIGEST" to the tokens file in one write
// (a new file made 0600), then prints the token on `out` and what was done on `err`.
// The exit status: 0; 2 when the configuration names no tokens file or the name is
// taken; 1 when the file cannot be written. Each refusal is one line on `err`.
int run_new_token(const NewToken& command, std::ostream& out, std::ostream& err);

// Characters of a token: base64url of this many random bytes, 43 characters.
constexpr std::size_t token_random_bytes = 32;

}  // namespace gateway
