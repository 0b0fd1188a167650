#pragma once
// Moved and renamed files: a row whose file vanished in a run takes over the row the same run
// added for a file of the same size and quick hash, so that its id (and everything hanging off
// it: favourite, play counts, positions, playlist entries) follows the file to its new path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace musicscanner {

// One side of a possible move: a vanished row or a row added by the run.
struct MoveCandidate {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
  std::string hash;  // empty: unknown, never matched
};

// pairMoves matches vanished rows with added rows of equal size and hash, each row at most
// once, so that two identical files moved together can neither merge nor take one identity
// twice. Among equal contents, a pair with the same file name and the same parent folder name
// is taken first, then one with the same file name, then the rest in path order. Returns pairs
// of indexes (vanished, added).
std::vector<std::pair<std::size_t, std::size_t>> pairMoves(
    const std::vector<MoveCandidate>& vanished, const std::vector<MoveCandidate>& added);

}  // namespace musicscanner
