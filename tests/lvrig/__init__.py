"""The release-day rig: the servers, network cuts, CDN edge and swarms that
the rig tests, the soak and the benchmarks run against, in one package.

Standard library only; the programs it drives are nginx, openssl, iptables,
ip and Traffic Server. Every module documents its own small API:

  lvrig.proc    run a command, free loopback ports, end a process by its pid
  lvrig.files   a file's SHA-256
  lvrig.tls     the test CA and server certificates (openssl)
  lvrig.nginx   the one nginx configuration writer and a server in a folder
  lvrig.faulty_origin  a plain-HTTP origin behind nginx for the faults nginx
                cannot make (a capped 206, a body gone silent once)
  lvrig.studio  a studio's signing key and the origin it uploads to (WebDAV)
  lvrig.netns   network namespaces and the iptables cuts and stalls
  lvrig.edge    the caching edge (Traffic Server) in front of an origin
  lvrig.swarm   release day: many players through the edge
  lvrig.rollout a staged rollout through the edge: each player's bucket
  lvrig.stats   minimum/median/maximum, paired ratios, recorded baselines
  lvrig.bench_report  the benchmarks' table (bench/run.sh)
  lvrig.patch_bench   patched updates against full downloads (bench/patch.sh)
  lvrig.check   what the rig's own tests share (skips, counted failures)

scripts/build-server.sh, cut-net.sh, cdn-edge.sh, cdn-swarm.sh and rollout-swarm.sh are thin
entry points into the modules' `main` functions (`python3 -m lvrig.nginx`,
...), with the same commands and options as before.

Whatever a rig starts runs as root only where it must: nginx's master binds
and reads the key as the caller, its workers (which read the served tree)
run as an unprivileged user, as a studio's origin does.
"""
