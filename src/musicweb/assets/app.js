// player and navigation script
