#pragma once
// Reading result columns into record fields with the checks a typed field needs: an integer
// must fit its field, a boolean column must hold 0 or 1, and NULL fits no field. A column that
// fails a check is a conversion error (Invalid) naming the column's index and name, and it
// fails the whole row:
//   sql: Scan error on column index 19, name "favorite": sql/driver: couldn't convert 2 into type
//   bool
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "musicdb/database.hpp"
#include "musiclib/records.hpp"

namespace musiclib {

core::Status readInt64(const musicdb::Row& row, int col, const char* name, std::int64_t& out);
core::Status readInt32(const musicdb::Row& row, int col, const char* name, std::int32_t& out);
core::Status readReal(const musicdb::Row& row, int col, const char* name, double& out);
core::Status readText(const musicdb::Row& row, int col, const char* name, std::string& out);
core::Status readBool(const musicdb::Row& row, int col, const char* name, bool& out);

// The SELECT list every track query shares, in its column order (which is not the field order
// of Track): id, path, filename, title, artist, album_artist, album, genre, year, track_number,
// disc_number, duration, codec, bitrate, sample_rate, channels, container, size, cover,
// favorite, play_count, playback_position.
inline constexpr const char* kTrackColumns =
    "id,path,filename,title,artist,album_artist,album,genre,year,track_number,disc_number,"
    "duration,codec,bitrate,sample_rate,channels,container,size,cover,favorite,play_count,"
    "playback_position";

// scan reads one 22-column track row (kTrackColumns order) into t. On error t is partly
// filled and must be discarded.
core::Status scan(const musicdb::Row& row, Track& t);

}  // namespace musiclib
