#include "logging/setup.hpp"

namespace logging {

ProcessLogger NewProcessLogger(const std::string& logPath, std::int64_t max) {
  auto store = NewStore(1000);
  std::shared_ptr<Writer> out = std::make_shared<StdoutWriter>();
  std::shared_ptr<RotatingWriter> file;
  if (auto made = NewRotatingWriter(logPath, max); made.status) {
    file = std::move(made.writer);
    // Standard output first, so it keeps every line even when the file fails.
    out = std::make_shared<MultiWriter>(std::vector<std::shared_ptr<Writer>>{out, file});
  }
  auto text = NewTextHandler(std::move(out), int(Level::Info));
  Logger logger(NewHandler(std::move(text), store));
  return ProcessLogger{std::move(logger), std::move(store), std::move(file)};
}

}  // namespace logging
