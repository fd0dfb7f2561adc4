#pragma once
// The header fields that every answer carries to protect its client, as the OWASP
// secure-headers project lists them: no type sniffing, a page that runs only its own files
// and is framed by no other, no referrer sent on, no answer kept by a cache unless it says
// otherwise, and over HTTPS, HTTPS only from then on.

#include <string>
#include <utility>
#include <vector>

namespace gateway {

// Adds to `fields` each protective field it does not set itself; Strict-Transport-Security
// when the answer goes over HTTPS.
void add_protective_fields(std::vector<std::pair<std::string, std::string>>& fields, bool https);

}  // namespace gateway
