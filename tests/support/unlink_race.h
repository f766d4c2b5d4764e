// A local user who wins the race between a helper's unlink of a name in a shared directory
// and its creation of a fresh file there: the test binary's unlink (wrapped at link time)
// plants a link to a victim at the name right after removing it.
#pragma once

enum class PlantedLink { Hard, Symbolic };

// From now on, the unlink of path plants a link of the given kind to victim at path.
void arm_unlink_race(const char* path, const char* victim, PlantedLink kind);
// Stops planting; how many links were planted since arm_unlink_race.
int disarm_unlink_race();
