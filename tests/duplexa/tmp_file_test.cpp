// Our files in /tmp made anew: a link planted between the unlink of the name and the
// creation of the fresh file is neither written through nor read back.
#include "tmp_file.h"

#include "test_support.h"
#include "unlink_race.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

TEST(TmpFile, LinkPlantedAfterTheUnlinkFailsTheRun)
{
    char tmpl[] = "/tmp/tmpfiletest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/.probe";
    const std::string victim = dir + "/victim";
    const char* argv[] = {"echo", "written through", nullptr};
    for (PlantedLink kind : {PlantedLink::Hard, PlantedLink::Symbolic}) {
        SCOPED_TRACE(kind == PlantedLink::Hard ? "hard link" : "symbolic link");
        std::ofstream(victim, std::ios::binary) << "keep\n";
        arm_unlink_race(path.c_str(), victim.c_str(), kind);
        int fd = run_into_new_file(argv, path.c_str());
        EXPECT_EQ(disarm_unlink_race(), 1) << "the race was not run";
        EXPECT_EQ(fd, -1);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(slurp(victim), "keep\n");
        unlink(path.c_str());
    }
    std::system(("rm -rf " + dir).c_str());
}
