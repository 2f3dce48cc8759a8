#include "proto/encode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

namespace velkor::proto {

std::vector<std::uint8_t> encode(const google::protobuf::MessageLite& message) {
  // Messages stay far below 2 GiB: the largest outgoing one is a clipboard image of at most 5 MiB.
  const auto size = static_cast<int>(message.ByteSizeLong());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  {
    // The coded stream writes its last bytes when it goes out of scope.
    google::protobuf::io::ArrayOutputStream stream(bytes.data(), size);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeWithCachedSizes(&coded);
  }
  return bytes;
}

}  // namespace velkor::proto
