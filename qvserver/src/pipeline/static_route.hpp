// A site's static files as the pipeline's route handler.
#pragma once

#include <memory>

#include "qvserver/src/http/static_files.hpp"
#include "qvserver/src/pipeline/pipeline.hpp"

namespace qv {

// Passes each request to the shared StaticFiles and returns its answer as it stands, without using
// the request context. The pointer must not be null, since `handle` dereferences it.
class StaticFilesRoute final : public RouteHandler {
 public:
  explicit StaticFilesRoute(std::shared_ptr<const StaticFiles> files) : files_(std::move(files)) {}
  Response handle(const Request& request, const RequestContext&) override { return files_->serve(request); }
  [[nodiscard]] const std::shared_ptr<const StaticFiles>& files() const { return files_; }

 private:
  std::shared_ptr<const StaticFiles> files_;
};

}  // namespace qv
