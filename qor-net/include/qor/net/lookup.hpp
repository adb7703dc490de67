#pragma once
// Address lookup by endpoint id alone, for this user: a process-wide table plus small records in
// the per-user runtime directory, so that a dial naming only an id finds endpoints of this
// process and of this user's other processes. Endpoints publish at bind and withdraw at close.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "qor/net/endpoint.hpp"

namespace qor::net {

class AddressLookup {
 public:
  // A record larger than this is no record of ours and is passed over.
  static constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;

  // The folder of the machine-wide records (created on demand).
  static platform::IoResult<std::filesystem::path> record_dir();

  // Publishes `addr`; returns a token for `withdraw`. A failure to write the record only loses
  // the machine-wide half (the process-wide entry always lands). Blocking (file work): for
  // threads outside the network runtime; a coroutine on it uses `publish_async`.
  static std::uint64_t publish(const EndpointAddr& addr);
  static void withdraw(std::uint64_t token);
  // Every address known for `id`, this process's first; empty when nobody published it.
  // Blocking (it reads the records): on the network runtime use `find_async`.
  static std::vector<TransportAddr> find(const EndpointId& id);

  // Whether this process published `id` with the address `addr` ("127.0.0.1:5", as a record
  // lists it): the table only, no record files, so it never blocks.
  static bool published_here(const EndpointId& id, std::string_view addr);

  // The same for a coroutine on the network runtime: the record files are written and read on
  // the runtime's blocking pool (run_blocking), never on a worker. The argument is copied before
  // the first suspension: await the call in the expression that makes it.
  static asio::awaitable<std::uint64_t> publish_async(const EndpointAddr& addr);
  static asio::awaitable<std::vector<TransportAddr>> find_async(const EndpointId& id);

  // Called at the start of every piece of record file work (writing, reading, removing a
  // record), on the thread that does it (tests
  // use it to see where that work runs and to make it slow); empty to remove.
  static void set_record_io_hook(std::function<void()> hook);
};

}  // namespace qor::net
