// On the host (outside the namespace runner) the default queue limit refuses
// the 30-message queues: the reason isolated tests exist.
#include <fcntl.h>
#include <mqueue.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <string>

TEST(Host, ThirtyMessageQueueNeedsTheRunner)
{
    FILE *f = fopen("/proc/sys/fs/mqueue/msg_max", "r");
    ASSERT_NE(f, nullptr);
    int msgMax = 0;
    ASSERT_EQ(fscanf(f, "%d", &msgMax), 1);
    fclose(f);
    if (msgMax >= 30)
        GTEST_SKIP() << "this machine allows " << msgMax << " messages per queue";
    struct mq_attr attr{};
    attr.mq_maxmsg = 30;
    attr.mq_msgsize = 134;
    std::string name = "/harness_host_" + std::to_string(getpid());
    mqd_t q = mq_open(name.c_str(), O_CREAT | O_EXCL | O_RDONLY, 0644, &attr);
    int err = errno;
    if (q != (mqd_t)-1) {
        mq_close(q);
        mq_unlink(name.c_str());
    }
    EXPECT_EQ(q, (mqd_t)-1);
    EXPECT_EQ(err, EINVAL);
}
