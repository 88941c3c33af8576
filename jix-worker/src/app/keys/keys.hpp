// The security keys added to the application: the key list in the meta value "keys" (each entry
// a copy of the data key wrapped under the hexadecimal HMAC-SHA1 answer of one key to a
// challenge kept beside it), and the five functions that list, add and remove keys and sign in
// or open the secure area with a touch.
//
// Every operation here runs with the App locked; the challenge, the record and the key's
// answers never leave the worker.
#pragma once

#include <cstdint>
#include <vector>

#include "jix-worker/src/app/request_wrapper.hpp"
#include "jix-worker/src/yubikey/key_device.hpp"
#include "qv-worker/src/lib/protocol.hpp"

namespace jix {

// The key list of the memory copy; a missing value or one that isn't a JSON array is empty.
Answer<std::vector<qv::Json>> read_key_list(App& app);
// An entry as listed: "serial", "name" and "made" (null when missing).
qv::Json key_list_item(const qv::Json& entry);
bool serial_is_added(const std::vector<qv::Json>& list, std::uint32_t serial);
// Removes every entry with that serial, keeping the order of the rest; gives how many went.
std::size_t remove_key_entries(std::vector<qv::Json>& list, std::uint64_t serial);
// The answer while adding a key: NotSetUp means slot 2 is used for something else.
FunctionError key_add_error_answer(const KeyError& error);

qv::worker::FunctionResult keys_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult key_add_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult key_remove_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult key_unlock_function(App& app, const qv::Json& data, const qv::worker::FunctionCall& call);
qv::worker::FunctionResult key_secure_unlock_function(App& app, const qv::Json& data,
                                                      const qv::worker::FunctionCall& call);

}  // namespace jix
