#pragma once
// The endpoints of the app interface, one function per name. Each writes its content below the
// reply's root element or fails the call (Call::fail); the dispatcher (subsonic.cpp) has done
// the authentication and writes the envelope.
#include "musicsubsonic/call.hpp"

namespace musicsubsonic {

// System.
void ping(Call& c);
void getLicense(Call& c);
void getOpenSubsonicExtensions(Call& c);
void getMusicFolders(Call& c);
void getUser(Call& c);
void getScanStatus(Call& c);
void startScan(Call& c);

// Browsing.
void getIndexes(Call& c);
void getMusicDirectory(Call& c);
void getArtists(Call& c);
void getArtist(Call& c);
void getAlbum(Call& c);
void getSong(Call& c);
void getGenres(Call& c);

// Lists and search.
void getAlbumList(Call& c);
void getAlbumList2(Call& c);
void getRandomSongs(Call& c);
void search2(Call& c);
void search3(Call& c);
void getStarred(Call& c);
void getStarred2(Call& c);

// Marks and plays.
void star(Call& c);
void unstar(Call& c);
void setRating(Call& c);
void scrobble(Call& c);
void getBookmarks(Call& c);
void createBookmark(Call& c);
void deleteBookmark(Call& c);
void getPlayQueue(Call& c);
void savePlayQueue(Call& c);

// Playlists.
void getPlaylists(Call& c);
void getPlaylist(Call& c);
void createPlaylist(Call& c);
void updatePlaylist(Call& c);
void deletePlaylist(Call& c);

// Files.
void stream(Call& c);
void download(Call& c);
void getCoverArt(Call& c);

// The play queue's table, created when the interface starts (kept apart from the library's
// schema; one row, the household's queue).
inline constexpr std::string_view kPlayQueueTable =
    "CREATE TABLE IF NOT EXISTS subsonic_play_queue(id INTEGER PRIMARY KEY CHECK(id=1),entries "
    "TEXT NOT NULL,current TEXT NOT NULL,position INTEGER NOT NULL,changed INTEGER NOT "
    "NULL,changed_by TEXT NOT NULL)";

// The album lists group all tracks by album and album artist and read, per group, columns the
// page's album index does not hold (dates, genre, plays, favourites). This index holds all of
// them, in the artist-first order that also answers the artist list, so a page of albums over
// a large library is read from the index alone instead of fetching every track's row.
inline constexpr std::string_view kAlbumIndex =
    "CREATE INDEX IF NOT EXISTS idx_subsonic_albums ON tracks(album_artist,album,cover,year,"
    "duration,added_at,genre,play_count,last_played,favorite)";

}  // namespace musicsubsonic
