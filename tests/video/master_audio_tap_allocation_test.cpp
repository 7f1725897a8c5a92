// The core thread's push into the master audio tap is real-time clean: it allocates nothing,
// touches no page the kernel must first bring in, never sleeps and makes no system call, the
// clock's included, whether the block is stored, lost to a full store, silent, malformed or of
// another rate.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/allocation_counter.h"
#include "video/video_capture_rig.h"

namespace tw {
namespace {

class MasterAudioTapAllocationTest : public test::VideoCaptureRig {};

// In a child process that may make no system call but exit_group, runs `pushes`; a system call
// ends the child with 0x80 and the call's number (its low seven bits). Returns the child's
// exit status.
int RunWithoutSystemCalls(const std::function<void()>& pushes) {
  const pid_t child = fork();
  if (child == 0) {
    struct sigaction onCall {};
    onCall.sa_sigaction = [](int, siginfo_t* info, void*) {
      syscall(SYS_exit_group, 0x80 | (info->si_syscall & 0x7f));
    };
    onCall.sa_flags = SA_SIGINFO;
    sigaction(SIGSYS, &onCall, nullptr);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      syscall(SYS_exit_group, 3);
    }
    pushes();
    syscall(SYS_exit_group, 0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + status;
}

TEST_F(MasterAudioTapAllocationTest, APushNeverAllocatesFaultsWaitsOrCallsTheSystem) {
  engineOn = false;
  std::vector<float> tone(8192, 0.25f), silence(2048, 0.0f);
  // 12.8 s of sound, more than the store holds, then the other kinds of block (a long device
  // period's block goes in as pieces).
  const auto pushes = [&] {
    for (int i = 0; i < 300; ++i) service->pushMasterAudio(tone.data(), tone.data(), 2048, 48000);
    service->pushMasterAudio(tone.data(), tone.data(), 8192, 48000);
    service->pushMasterAudio(silence.data(), silence.data(), 512, 48000);
    service->pushMasterAudio(nullptr, tone.data(), 512, 48000);
    service->pushMasterAudio(tone.data(), tone.data(), 512, 44100);
  };
  rusage before{}, after{};
  int childStatus = -1;
  VideoCaptureStatus pushed;
  clock.afterMs(100, [&] {
    getrusage(RUSAGE_THREAD, &before);
    tCountAllocations = true;
    pushes();
    tCountAllocations = false;
    getrusage(RUSAGE_THREAD, &after);
    pushed = service->getStatus();
    childStatus = RunWithoutSystemCalls(pushes);
  });
  clock.afterMs(3000, [this] { service->requestStop(); });
  ASSERT_TRUE(service->startRecording(test::kTestWindow, 48000, Settings()));
  WaitForEnd();
  EXPECT_GT(pushed.audioBlocks, 200);
  EXPECT_GT(pushed.droppedAudioBlocks, 0);  // the full store was met
  EXPECT_EQ(gCountedAllocations.load(), 0);
  EXPECT_EQ(after.ru_minflt - before.ru_minflt, 0) << "pages brought in";
  EXPECT_EQ(after.ru_majflt - before.ru_majflt, 0) << "pages read in";
  EXPECT_EQ(after.ru_nvcsw - before.ru_nvcsw, 0) << "waits";
  EXPECT_EQ(childStatus, 0) << (childStatus >= 0x80 && childStatus < 0x100
                                    ? "system call " + std::to_string(childStatus & 0x7f)
                                    : "the child could not watch its calls");
}

}  // namespace
}  // namespace tw
