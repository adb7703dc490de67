#pragma once
// The node's identity key, identity/node.key: the Ed25519 secret as 64 lower-case hexadecimal
// characters. Created on first use; never rewritten afterwards.

#include <expected>
#include <filesystem>
#include <string>

#include "qor/proto/identity.hpp"

namespace qor::store {

struct NodeIdError {
  enum class Kind { Corrupt, Io };
  Kind kind = Kind::Io;
  std::string detail;

  // "Corrupt", or "Io(\"{text}\")".
  std::string message() const;
};

// Loads the key, creating it when the file does not exist. Two creators racing for one home end
// with the same key: the file is created without replacing (a loser reads the winner's key). The
// file is written 0600 inside a 0700 directory. A file that is not a key stays untouched.
std::expected<identity::SigningKey, NodeIdError> load_or_create_node_key();
std::expected<identity::SigningKey, NodeIdError> load_or_create_node_key_at(
    const std::filesystem::path& path);

}  // namespace qor::store
