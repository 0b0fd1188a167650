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

}  // namespace musicsubsonic
