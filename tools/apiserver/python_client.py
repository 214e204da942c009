#!/usr/bin/python3
"""Drives the emulator with the official Kubernetes Python client.

Usage: python_client.py KUBECONFIG

Creates two operations, lists them by label, watches them (the initial events, then a
status replacement, a merge patch and a delete), lists in pages while objects are created
between the pages, and prints one JSON document with what the client saw. The caller judges it; this script only fails when the client does.
"""

import json
import queue
import sys
import threading

from kubernetes import client, config, watch

GROUP, VERSION, NAMESPACE, PLURAL = "service.ovix.io", "v1", "default", "operations"
TIMEOUT = 10  # seconds to wait for one watch event


def operation(name, role):
    return {
        "apiVersion": f"{GROUP}/{VERSION}",
        "kind": "Operation",
        "metadata": {"name": name, "labels": {"role": role}},
        "spec": {"procedure": "deploy", "arguments": {"size": 3}},
    }


def main():
    config.load_kube_config(config_file=sys.argv[1])
    api = client.CustomObjectsApi()
    scope = (GROUP, VERSION, NAMESPACE, PLURAL)
    report = {}

    created = api.create_namespaced_custom_object(*scope, operation("a", "web"))
    api.create_namespaced_custom_object(*scope, operation("b", "db"))
    report["created_generation"] = created["metadata"]["generation"]

    listed = api.list_namespaced_custom_object(*scope, label_selector="role=web")
    report["listed"] = [item["metadata"]["name"] for item in listed["items"]]

    events = queue.Queue()
    stream = watch.Watch()

    def follow():
        try:
            for event in stream.stream(api.list_namespaced_custom_object, *scope,
                                       timeout_seconds=30):
                obj = event["object"]
                events.put([event["type"], obj["metadata"]["name"],
                            obj.get("spec", {}).get("procedure"),
                            obj.get("status", {}).get("phase")])
        except Exception as err:  # reported to the main thread, which fails
            events.put(["FAILED", repr(err), None, None])

    follower = threading.Thread(target=follow, daemon=True)
    follower.start()

    def next_event():
        try:
            return events.get(timeout=TIMEOUT)
        except queue.Empty:
            return ["TIMEOUT", None, None, None]

    report["initial"] = sorted([next_event(), next_event()], key=lambda e: str(e[1]))

    current = api.get_namespaced_custom_object(*scope, "a")
    current["status"] = {"phase": "done", "reason": "finished"}
    replaced = api.replace_namespaced_custom_object_status(*scope, "a", current)
    report["replaced_phase"] = replaced.get("status", {}).get("phase")
    report["after_status"] = next_event()

    patched = api.patch_namespaced_custom_object(*scope, "a", {"spec": {"procedure": "redeploy"}})
    report["patched"] = [patched["spec"]["procedure"], patched["metadata"]["generation"],
                         patched.get("status", {}).get("phase")]
    report["after_patch"] = next_event()

    api.delete_namespaced_custom_object(*scope, "a")
    report["after_delete"] = next_event()
    stream.stop()

    remaining = api.list_namespaced_custom_object(*scope)
    report["remaining"] = [item["metadata"]["name"] for item in remaining["items"]]
    try:
        api.get_namespaced_custom_object(*scope, "a")
        report["get_deleted"] = 200
    except client.exceptions.ApiException as err:
        report["get_deleted"] = err.status

    # A list in pages while objects are created between them, as an informer lists:
    # every page shows the first page's moment, and a watch from the list's version
    # brings what came after, so nothing falls between list and watch.
    for name in ("p1", "p2", "p3"):
        api.create_namespaced_custom_object(*scope, operation(name, "paged"))
    first = api.list_namespaced_custom_object(*scope, label_selector="role=paged", limit=2)
    api.create_namespaced_custom_object(*scope, operation("p0", "paged"))  # before the cursor
    api.create_namespaced_custom_object(*scope, operation("p4", "paged"))  # after it
    rest = api.list_namespaced_custom_object(*scope, label_selector="role=paged", limit=2,
                                             _continue=first["metadata"]["continue"])
    report["paged"] = [item["metadata"]["name"] for item in first["items"] + rest["items"]]
    report["paged_versions_equal"] = (first["metadata"]["resourceVersion"]
                                      == rest["metadata"]["resourceVersion"])
    later = []
    resumed = watch.Watch()
    for event in resumed.stream(api.list_namespaced_custom_object, *scope,
                                label_selector="role=paged", timeout_seconds=5,
                                resource_version=rest["metadata"]["resourceVersion"]):
        later.append([event["type"], event["object"]["metadata"]["name"]])
        if len(later) == 2:
            resumed.stop()
    report["after_paged"] = sorted(later)
    print(json.dumps(report))


if __name__ == "__main__":
    main()
