#pragma once
// The bytes of ours the server has not acknowledged yet, watched for a change: over a slow link
// the whole body may sit in our socket's buffer long before the server has it, and that count
// going down is progress too.
namespace plinket {

class acknowledged_bytes {
public:
    explicit acknowledged_bytes(int socket);

    // What `socket` has sent that the peer has not acknowledged, or -1 when the kernel can't tell.
    int unacknowledged() const;
    // Looks again: whether the count has changed since the last look (never when that one could
    // not tell).
    bool moved();
    // The count as the last look found it; -1 before the first.
    int last() const { return last_; }

private:
    int socket_;
    int last_;
};

}  // namespace plinket
