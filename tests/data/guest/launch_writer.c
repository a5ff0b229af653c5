/* A guest program for the launch test. The root thread starts a writer thread with its own
 * arguments (the launched file name), waits for it to end and returns a status built from the
 * writer's. The writer stores "launched as <name>" in a file on the memory card. No libc: the
 * kernel functions are the module's imports. */

typedef unsigned int u32;

typedef int (*ThreadEntry)(u32, const char *);

int sceKernelCreateThread(const char *name, ThreadEntry entry, int priority, int stackSize, u32 attr, void *options);
int sceKernelStartThread(int thread, u32 argSize, const void *argp);
int sceKernelWaitThreadEnd(int thread, u32 *timeout);
int sceKernelDelayThread(u32 usec);
void sceKernelExitThread(int status);
int sceIoOpen(const char *path, int flags, int mode);
int sceIoWrite(int fd, const void *data, u32 size);
int sceIoClose(int fd);

#define OPEN_WRITE_CREATE_TRUNCATE 0x0602

static const char prefix[] = "launched as ";

static int writer(u32 argSize, const char *argp) {
    int fd = sceIoOpen("ms0:/out/launch.txt", OPEN_WRITE_CREATE_TRUNCATE, 0777);
    if (fd < 0)
        sceKernelExitThread(0x100);
    int written = sceIoWrite(fd, prefix, sizeof(prefix) - 1);
    /* The name arrives with its terminating zero, which stays out of the file. */
    written += sceIoWrite(fd, argp, argSize - 1);
    sceIoClose(fd);
    sceKernelDelayThread(2000);
    sceKernelExitThread(written);
    return 0;
}

int module_start(u32 argSize, const char *argp) {
    int thread = sceKernelCreateThread("writer", writer, 0x30, 0x4000, 0, 0);
    if (thread < 0)
        return 0x200;
    if (sceKernelStartThread(thread, argSize, argp) < 0)
        return 0x300;
    int status = sceKernelWaitThreadEnd(thread, 0);
    /* The writer's count of written bytes, marked as coming through the root thread. */
    return 0x5A000000 | status;
}
