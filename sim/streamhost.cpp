// Stand-in for the RTSP server programs: runs, under its own name, until it is killed.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
