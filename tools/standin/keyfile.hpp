// The stand-in machine's identity file: an unencrypted OpenSSH private-key
// file holding one Ed25519 key, so ssh-keygen can sign certificates with it.
#pragma once

#include <string>

#include "base/error.hpp"
#include "p2p/identity.hpp"

namespace tovira::standin {

// The OpenSSH public-key line of an Ed25519 key: "ssh-ed25519 <base64 blob>[ comment]".
std::string openssh_public_line(const p2p::EndpointId& id, const std::string& comment);

// The PEM-armoured OpenSSH private-key file text.
std::string encode_private_key_file(const p2p::SecretKey& key, const std::string& comment);
Result<p2p::SecretKey> decode_private_key_file(const std::string& text);

// Loads `path`, or creates it (mode 0600) with a new key when it does not exist.
Result<p2p::SecretKey> load_or_create_key(const std::string& path);

}  // namespace tovira::standin
