# Image of the agent:
#   podman build -t jobwarden:1.0.6 --build-arg REVISION=$(git rev-parse --short=12 HEAD) \
#     -f Containerfile .
# (or buildah). .containerignore keeps build folders and the git metadata out
# of the context, so the source revision that `jobwarden version -v` names
# comes from REVISION ("unknown" without it). The build stage compiles on
# Debian 12; the run stage is Debian 12 slim with the agent and the libraries
# it loads, nothing else. `make test-image` proves the run stage's package
# list complete without a container engine.

FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config \
      nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev libcpp-httplib-dev \
      libfmt-dev libcurl4-openssl-dev libssl-dev \
      libgoogle-perftools-dev libprotobuf-dev protobuf-compiler \
      libgtest-dev libgmock-dev libbenchmark-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
ARG REVISION=
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJW_E2E_ASAN=OFF \
      -DJW_BUILDER=containerfile "-DJW_BUILDER_EXTRA=Debian 12, source: jobwarden" \
      "-DJW_REVISION=${REVISION}" \
 && cmake --build /build --target jobwarden \
 && strip --strip-debug -o /jobwarden /build/cmd/jobwarden/jobwarden

FROM debian:12-slim AS run
# The libraries the agent links, and the two it opens on first use: libcurl
# (the first request to the cluster) and gperftools' libprofiler (the first
# CPU profile). ca-certificates lets libcurl check servers outside the cluster
# (inside, the service account's CA is used).
ARG RUN_PACKAGES="libstdc++6 libfmt9 libyaml-cpp0.7 libtomlplusplus3 libcurl4 libgoogle-perftools4 ca-certificates"
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $RUN_PACKAGES \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 65532 --user-group --home-dir /var/lib/jobwarden --create-home jobwarden \
 && mkdir -p /var/lib/jobwarden/output && chown jobwarden:jobwarden /var/lib/jobwarden/output
COPY --from=build /jobwarden /usr/bin/jobwarden
USER 65532:65532
WORKDIR /var/lib/jobwarden
ENTRYPOINT ["/usr/bin/jobwarden"]
