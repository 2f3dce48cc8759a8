#!/usr/bin/env bash
# The test Docker engine, shared by every Docker test of one build through a ctest fixture.
#   dockerd-fixture.sh start DIR [dockerd arguments...]   starts dockerd on DIR/docker.sock, waits
#                                                          until it answers and imports the test images
#   dockerd-fixture.sh stop DIR                            stops it by pid, unmounts what it left
#                                                          under DIR and deletes DIR
# DIR must be short (unix socket paths are limited to 107 bytes, containerd's lie deeper). The data
# and exec roots are separate directories: containerd refuses one for both. The address pool keeps
# the engine's networks apart from the host's and holds 256 of them, where the default pools hold
# about 31.
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?the engine directory}
shift 2
docker=/usr/bin/docker  # another CLI may come first on PATH

stop_engine() {
  if [[ -f "$dir/fixture.pid" ]]; then
    local pid
    pid=$(cat "$dir/fixture.pid")
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" || true
      for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  # The engine leaves overlay, shm and network-namespace mounts under its roots: deepest first.
  { grep -F " $dir/" /proc/self/mounts || true; } | awk '{print $2}' | sort -r | while read -r mount; do
    umount -l "$mount" 2>/dev/null || true
  done
  rm -rf "$dir"
}

# A busybox image whose /etc/velkor is root-owned 0755, group-writable 0775 or a link; `data` is the
# root variant declaring the volume /var/lib/db. The engine lists a runtime "nvidia" (/bin/true) so
# the runtime probe has something to find.
import_image() {
  local tag=$1 variant=$2 root
  root=$(mktemp -d "$dir/img.XXXXXX")
  mkdir -p "$root/bin" "$root/etc" "$root/opt/velkor" "$root/var/lib/velkor" "$root/tmp"
  cp /bin/busybox "$root/bin/busybox"
  for tool in sh sleep cat ls tar stat true false echo; do ln -s busybox "$root/bin/$tool"; done
  case $variant in
    root | data) install -d -m 0755 "$root/etc/velkor" ;;
    group) install -d -m 0775 "$root/etc/velkor" ;;
    link) mkdir -p "$root/tmp/elsewhere" && ln -s /tmp/elsewhere "$root/etc/velkor" ;;
  esac
  tar -C "$root" --owner=0 --group=0 --numeric-owner -cf "$root.tar" .
  local changes=(-c 'CMD ["/bin/sleep", "3600"]')
  [[ $variant == data ]] && changes+=(-c 'VOLUME /var/lib/db')
  "$docker" -H "unix://$dir/docker.sock" import "${changes[@]}" "$root.tar" "$tag" >/dev/null
  rm -rf "$root" "$root.tar"
}

# An image built FROM an imported one (nothing is pulled): $2 the base, $3 the Dockerfile after FROM.
build_image() {
  local tag=$1 from=$2 rest=$3 context
  context=$(mktemp -d "$dir/ctx.XXXXXX")
  printf 'FROM %s\n%s\n' "$from" "$rest" >"$context/Dockerfile"
  DOCKER_BUILDKIT=0 "$docker" -H "unix://$dir/docker.sock" build -q -t "$tag" "$context" >/dev/null
  rm -rf "$context"
}

case $cmd in
  start)
    stop_engine
    mkdir -p "$dir"
    chmod 0700 "$dir"
    setsid dockerd --data-root "$dir/data" --exec-root "$dir/exec" -H "unix://$dir/docker.sock" \
      --pidfile "$dir/pid" --default-address-pool base=10.213.0.0/16,size=24 \
      --add-runtime nvidia=/bin/true "$@" \
      </dev/null >"$dir/dockerd.log" 2>&1 &
    echo $! >"$dir/fixture.pid"
    for _ in $(seq 600); do
      if "$docker" -H "unix://$dir/docker.sock" version >/dev/null 2>&1; then
        import_image velkor-test/desk:root root
        import_image velkor-test/desk:group group
        import_image velkor-test/desk:link link
        import_image velkor-test/data:1 data
        build_image velkor-test/desk:unhealthy velkor-test/desk:root \
          'HEALTHCHECK --interval=1s --timeout=1s --retries=1 CMD ["/bin/false"]'
        build_image velkor-test/desk:identity velkor-test/desk:root \
          'CMD ["/bin/sh", "-c", "echo {} >/var/lib/velkor/runtime-identity.json; exec sleep 3600"]'
        echo "dockerd answers on unix://$dir/docker.sock"
        exit 0
      fi
      kill -0 "$(cat "$dir/fixture.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "dockerd did not start; its log:" >&2
    tail -n 40 "$dir/dockerd.log" >&2 || true
    stop_engine
    exit 1
    ;;
  stop)
    stop_engine
    ;;
  *)
    echo "usage: $0 start|stop DIR [dockerd arguments...]" >&2
    exit 2
    ;;
esac
