#include "musicweb/settings_handlers.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "config/config.hpp"
#include "core/unicode.hpp"
#include "ffmpeginstall/install.hpp"
#include "musicweb/app.hpp"
#include "musicweb/form.hpp"
#include "musicweb/respond.hpp"
#include "musicweb/settings_check.hpp"

namespace musicweb {

namespace {

void startedReply(Reply& rep, int status) {
  writeJSONStatus(rep, status, [](core::JsonWriter& w) {
    w.beginObject();
    w.field("started", true);
    w.endObject();
  });
}

// installDir is "ffmpeg" under the working directory, made absolute so that the paths saved in
// the configuration keep working whatever the directory of a later start.
std::string installDir() {
  std::error_code ec;
  auto dir = std::filesystem::absolute("ffmpeg", ec);
  if (ec) return "ffmpeg";
  return dir.string();
}

// installTask runs one installation and records its outcome. It holds installMu from the
// moment the installer returns until it ends, so a status read never sees the task finished
// but its bookkeeping undone.
void installTask(App& app) {
  const std::string dir = installDir();
  auto got = ffmpeginstall::InstallWithProgress(
      std::stop_token{}, dir, [&app](const ffmpeginstall::Progress& p) {
        std::unique_lock lock(app.installMu);
        app.installProgress = p;
      });

  std::unique_lock lock(app.installMu);
  app.installing = false;
  if (!got) {
    app.installErr = got.error().message();
    app.log.error("install FFmpeg", {{"error", got.error()}});
    return;
  }
  {
    std::lock_guard cfgLock(app.cfgMu);
    app.cfg.FFmpegPath = got->FFmpegPath;
    app.cfg.FFprobePath = got->FFprobePath;
    if (auto saved = config::Save(app.configPath, app.cfg); !saved) {
      // The copy keeps the new paths (the settings page shows them); the file and the scanner
      // keep the old ones until a save succeeds.
      app.installErr = saved.error().message();
      return;
    }
    app.scan.SetConfig(app.cfg);
  }
  app.installed = true;
  app.installProgress.Phase = "complete";
  app.log.info("FFmpeg installed", {{"directory", dir}});
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = core::trimSpace(text.substr(pos, end - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = end + 1;
  }
  return out;
}

void saveSettings(App& app, Request& req, Reply& rep) {
  // A form that could not be read would count as one without folders and wipe both lists, so
  // it is refused instead.
  auto form = readForm(req, true);
  if (!form) return writeError(rep, form.error().status, form.error().message);

  std::lock_guard lock(app.cfgMu);
  config::Config next = app.cfg.Clone();
  next.Libraries = splitLines(form->value("libraries"));
  next.AudiobookLibraries = splitLines(form->value("audiobook_libraries"));
  if (auto v = form->value("listen_address"); !v.empty()) next.ListenAddress = std::move(v);
  // "ffmpeg_path" and "ffprobe_path" are not read: which programs the server starts is decided
  // in the configuration file only, never by a request (a page elsewhere could send one).
  // A value the configuration file cannot hold, a folder that cannot be scanned or an address
  // the server cannot listen on is refused before anything changes, so the next start can
  // always read what was saved.
  if (auto problem = checkSettings(next, app.cfg); !problem.empty()) {
    return writeError(rep, 400, problem);
  }
  if (auto valid = config::Validate(next); !valid) {
    return writeError(rep, 400, valid.error().message());
  }
  config::Config& cfg = app.cfg;
  cfg = std::move(next);

  if (auto saved = config::Save(app.configPath, cfg); !saved) {
    return writeError(rep, 500, saved.error().message());
  }
  // Still under cfgMu, so the scanner receives the saves in the order they reached the file.
  app.scan.SetConfig(cfg);

  rep = Reply{};
  rep.status = 303;
  rep.setHeader("Location", "/settings?saved=1");
}

void scanNow(App& app, Request&, Reply& rep) {
  std::lock_guard lock(app.scanMu);
  if (app.scan.Running()) return writeError(rep, 409, "scan läuft bereits");

  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([&scan = app.scan, log = app.log, ended] {
      // Never stopped: the scan outlives the request that started it.
      auto s = scan.Run(std::stop_token{});
      ended->store(true);
      if (!s) log.warn("scan", {{"error", s.error()}});
    }).detach();
  } catch (const std::system_error& e) {
    return writeError(rep, 500, std::string("start scan: ") + e.what());
  }

  // The page reads the scan status right after this reply; wait until the new run shows there
  // (Run marks it first thing) or has already ended, so that read never sees the old status
  // and stops polling. A bound keeps a thread that is slow to be scheduled from holding the
  // reply for long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!ended->load() && !app.scan.GetStatus().Running &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  startedReply(rep, 200);
}

void installFFmpeg(App& app, Request&, Reply& rep) {
  {
    std::unique_lock lock(app.installMu);
    if (app.installing) {
      lock.unlock();
      return writeJSONStatus(rep, 409, [](core::JsonWriter& w) {
        w.beginObject();
        w.field("error", "installation already running");
        w.endObject();
      });
    }
    app.installing = true;
    app.installed = false;
    app.installErr.clear();
    app.installProgress = ffmpeginstall::Progress{.Phase = "starting"};
  }
  try {
    std::thread([&app] { installTask(app); }).detach();
  } catch (const std::system_error& e) {
    std::string msg = std::string("start installation: ") + e.what();
    {
      std::unique_lock lock(app.installMu);
      app.installing = false;
      app.installErr = msg;
    }
    return writeError(rep, 500, msg);
  }
  startedReply(rep, 202);
}

void ffmpegStatus(App& app, Request&, Reply& rep) {
  std::shared_lock lock(app.installMu);
  writeJSON(rep, [&app](core::JsonWriter& w) {
    w.beginObject();
    w.field("error", std::string_view(app.installErr));
    w.field("installed", app.installed);
    w.field("installing", app.installing);
    w.key("progress");
    ffmpeginstall::toJSON(w, app.installProgress);
    w.endObject();
  });
}

}  // namespace musicweb
