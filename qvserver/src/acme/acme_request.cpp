#include "qvserver/src/acme/acme_request.hpp"

#include <map>
#include <mutex>

#include "platform/file_write.hpp"

namespace qv {

namespace fs = std::filesystem;

namespace {

// One mutex per state folder, for as long as some request holds or waits for it.
class FolderLocks {
 public:
  class Held {
   public:
    Held(FolderLocks& owner, std::map<std::string, std::pair<std::mutex, int>>::iterator it)
        : owner_(owner), it_(it) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      it_->second.first.unlock();
      const std::lock_guard<std::mutex> lock(owner_.mu_);
      if (--it_->second.second == 0) owner_.locks_.erase(it_);
    }

   private:
    FolderLocks& owner_;
    std::map<std::string, std::pair<std::mutex, int>>::iterator it_;
  };

  Held acquire(const std::string& key) {
    std::map<std::string, std::pair<std::mutex, int>>::iterator it;
    {
      const std::lock_guard<std::mutex> lock(mu_);
      it = locks_.try_emplace(key).first;
      ++it->second.second;
    }
    it->second.first.lock();
    return Held(*this, it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::mutex, int>> locks_;
};

FolderLocks& folder_locks() {
  static FolderLocks locks;
  return locks;
}

std::string lock_key(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  if (ec) abs = folder;
  fs::path normal = abs.lexically_normal();
  // "a/b/" names the folder "a/b".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal.string();
}

}  // namespace

Result<std::shared_ptr<const CertifiedKey>> request_certificate(const AcmeConfig& config, AcmeChallenges& challenges,
                                                                EventLog& log, const AcmeSeams& seams) {
  log.event(LogEvent{{}, "cert.requested", {}, {},
                     "acme: requesting a certificate for " + join_names(config.domains) + " from " + config.directory,
                     LogLevel::info});
  // Held from the order's start to the last file written: a restarted host's first check may
  // order into the same folder while the old check still runs.
  const auto held = folder_locks().acquire(lock_key(config.state_folder));
  auto order = run_acme_order(config, challenges, log, seams);
  if (!order) return std::unexpected(std::move(order.error()));
  auto certified = certified_key_from_pem(order->chain_pem, order->key_pem);
  if (!certified) return std::unexpected(std::move(certified.error()));

  const fs::path folder = config.certificate_folder.value_or(config.state_folder);
  if (auto r = platform::create_private_folders(folder); !r) return fail(file_error(r.error()));
  // Both files are written out before either is renamed; a crash between the renames leaves a
  // chain and a key that don't belong together, which the folder's reader refuses.
  auto chain = platform::PendingFile::write(folder / certificate_file, order->chain_pem, 0644);
  if (!chain) return fail(file_error(chain.error()));
  auto key = platform::PendingFile::write(folder / certificate_key_file, order->key_pem, 0600);
  if (!key) return fail(file_error(key.error()));
  if (auto r = chain->commit(); !r) return fail(file_error(r.error()));
  if (auto r = key->commit(); !r) return fail(file_error(r.error()));

  const std::int64_t now = acme_unix_now(seams);
  const std::int64_t days = certified->not_after > now ? (certified->not_after - now) / 86400 : 0;
  log.event(LogEvent{{}, "cert.issued", {}, {}, "acme: certificate issued, valid for " + std::to_string(days) + " days",
                     LogLevel::info});
  return certified->key;
}

}  // namespace qv
