"""The installed package runs its server under the container's systemd and
answers over HTTP on the container's loopback."""
from client import call, check, finish, systemctl, wait_for_server

check("the package's server is active", systemctl("is-active", "qiro-webapi") == "active",
      systemctl("status", "--no-pager", "qiro-webapi"))
answer = wait_for_server()
check("the server answers over the container's loopback", answer.get("success") is True, answer)
listing = call("QIRO.Core.Service", "get", additional=["status"])
check("the listing answers", listing.get("success") is True, listing)
finish()
