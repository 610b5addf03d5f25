/*
 * Builds one Kubernetes pod object as compact JSON text by appending the metadata, spec and status
 * sections to a single string, in that order. The output depends on the index i and the size of
 * the optional annotation alone: no clock, random source or shared state is read, so equal
 * arguments give equal bytes. Remainders of i spread the pods over namespaces, nodes and
 * addresses, and one flag decides on the second container in both spec and status. Nothing here
 * parses the result, so a bracket left open by one append must be closed by a later one.
 */
#pragma once

// Pods as the API server writes them, for the Kubernetes benchmarks: managed fields,
// annotations, one or two containers with statuses; about 4.8 KB each, more with a larger
// annotation.

#include <string>

namespace stelvarin::bench {

// Pod number i, as listed (without kind and apiVersion).
inline std::string podJSON(int i, size_t extra_annotation = 0) {
  // For i = 10 the pod is api-5d9f7c6b3-10 in namespace team-10 on node worker-10, with
  // resourceVersion 48000010. i must not be negative: a negative remainder would put a minus sign
  // into the names and the address.
  std::string n = std::to_string(i);
  // Seven different hashes exist, one per remainder. The same value goes into the pod name,
  // generateName, the pod-template-hash label and the owner's name, so these four agree within a
  // pod.
  std::string hash = "5d9f7c6b" + std::to_string(i % 7);
  // Two pods in three get a second container: i = 0, 3, 6 have one, i = 1, 2, 4, 5 have two.
  bool two = i % 3 != 0;
  std::string s;
  // In these raw strings a backslash is kept as written, so the quotes inside the managedFields
  // keys reach the output as JSON escapes. A nonzero extra_annotation adds that many letters,
  // which need no escaping, plus 54 bytes of key and punctuation: 1000 lengthens the pod by 1054
  // bytes. Zero leaves the key out altogether.
  s +=
      R"({"metadata":{"name":"api-)" + hash + "-" + n + R"(","generateName":"api-)" + hash +
      R"(-","namespace":"team-)" + std::to_string(i % 40) + R"(","uid":"3f0c1c2e-8a41-4b8e-9a57-)" +
      std::to_string(100000000000 + i) + R"(","resourceVersion":")" + std::to_string(48000000 + i) +
      R"(","creationTimestamp":"2025-03-01T09:58:12Z",)"
      R"("labels":{"app.kubernetes.io/name":"api","app.kubernetes.io/instance":"api-)" +
      n + R"(","pod-template-hash":")" + hash +
      R"("},)"
      R"("annotations":{"kubectl.kubernetes.io/restartedAt":"2025-02-28T17:00:03Z",)"
      R"("prometheus.io/scrape":"true","prometheus.io/port":"9090",)"
      R"("checksum/config":"9f2c8a7e3b1d4f6a0c5e8b2d7a1f3c6e9b0d4a7f2c5e8b1d3a6f9c0e2b5d8a1f")" +
      (extra_annotation > 0 ? R"(,"kubectl.kubernetes.io/last-applied-configuration":")" +
                                  std::string(extra_annotation, 'a') + "\""
                            : std::string()) +
      R"(},)"
      R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"api-)" +
      hash +
      R"(","uid":"b1e2d3c4-0000-4a5b-8c9d-112233445566","controller":true,"blockOwnerDeletion":true}],)"
      R"("managedFields":[{"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1",)"
      R"("time":"2025-03-01T09:58:12Z","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{"f:generateName":{},)"
      R"("f:labels":{".":{},"f:app.kubernetes.io/name":{},"f:pod-template-hash":{}},"f:ownerReferences":{".":{},)"
      R"("k:{\"uid\":\"b1e2d3c4-0000-4a5b-8c9d-112233445566\"}":{}}},"f:spec":{"f:containers":{)"
      R"("k:{\"name\":\"api\"}":{".":{},"f:env":{".":{},"k:{\"name\":\"LOG_LEVEL\"}":{".":{},"f:name":{},"f:value":{}}},)"
      R"("f:image":{},"f:imagePullPolicy":{},"f:name":{},"f:ports":{".":{},"k:{\"containerPort\":8080,\"protocol\":\"TCP\"}":{)"
      R"(".":{},"f:containerPort":{},"f:name":{},"f:protocol":{}}},"f:resources":{".":{},"f:limits":{".":{},"f:cpu":{},)"
      R"("f:memory":{}},"f:requests":{".":{},"f:cpu":{},"f:memory":{}}}}},"f:dnsPolicy":{},"f:restartPolicy":{},)"
      R"("f:schedulerName":{},"f:securityContext":{},"f:terminationGracePeriodSeconds":{}}}},)"
      R"({"manager":"kubelet","operation":"Update","apiVersion":"v1","time":"2025-03-01T10:02:40Z","fieldsType":"FieldsV1",)"
      R"("fieldsV1":{"f:status":{"f:conditions":{"k:{\"type\":\"ContainersReady\"}":{".":{},"f:lastProbeTime":{},)"
      R"("f:lastTransitionTime":{},"f:status":{},"f:type":{}},"k:{\"type\":\"Ready\"}":{".":{},"f:lastProbeTime":{},)"
      R"("f:lastTransitionTime":{},"f:status":{},"f:type":{}}},"f:containerStatuses":{},"f:hostIP":{},"f:phase":{},)"
      R"("f:podIP":{},"f:podIPs":{".":{},"k:{\"ip\":\"10.244.1.17\"}":{".":{},"f:ip":{}}},"f:startTime":{}}},)"
      R"("subresource":"status"}]},)";
  // The containers array stays open after the first entry so that the next step can add another.
  // The volume name here and in volumeMounts must stay the same, since a mount refers to its
  // volume by name.
  s +=
      R"("spec":{"volumes":[{"name":"kube-api-access-7bq9z","projected":{"sources":[{"serviceAccountToken":)"
      R"({"expirationSeconds":3607,"path":"token"}},{"configMap":{"name":"kube-root-ca.crt","items":[{"key":"ca.crt",)"
      R"("path":"ca.crt"}]}}],"defaultMode":420}}],"containers":[{"name":"api","image":"registry.example.com/web/api:1.14.2",)"
      R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"}],"env":[{"name":"LOG_LEVEL","value":"info"}],)"
      R"("resources":{"limits":{"cpu":"500m","memory":"512Mi"},"requests":{"cpu":"100m","memory":"256Mi"}},)"
      R"("volumeMounts":[{"name":"kube-api-access-7bq9z","readOnly":true,"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount"}],)"
      R"("terminationMessagePath":"/dev/termination-log","terminationMessagePolicy":"File","imagePullPolicy":"IfNotPresent"})";
  if (two) {
    // Starts with the comma that separates it from the first container, so a pod with one
    // container gets no trailing comma.
    s +=
        R"(,{"name":"envoy","image":"docker.io/envoyproxy/envoy:v1.29.1","resources":{"limits":{"memory":"128Mi"}},)"
        R"("terminationMessagePath":"/dev/termination-log","imagePullPolicy":"IfNotPresent"})";
  }
  // The leading bracket closes the containers array, whichever branch was taken.
  s +=
      R"(],"restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst",)"
      R"("serviceAccountName":"api","serviceAccount":"api","nodeName":"worker-)" +
      std::to_string(i % 25) +
      R"(","securityContext":{},"schedulerName":"default-scheduler","tolerations":[{"key":"node.kubernetes.io/not-ready",)"
      R"("operator":"Exists","effect":"NoExecute","tolerationSeconds":300},{"key":"node.kubernetes.io/unreachable",)"
      R"("operator":"Exists","effect":"NoExecute","tolerationSeconds":300}],"priority":0,"enableServiceLinks":true,)"
      R"("preemptionPolicy":"PreemptLowerPriority"},)";
  // i % 250 keeps the last part of podIP between 0 and 249, a valid octet. restartCount is written
  // without quotes because it is a JSON number, running from 0 to 4.
  s +=
      R"("status":{"phase":"Running","conditions":[{"type":"Initialized","status":"True","lastProbeTime":null,)"
      R"("lastTransitionTime":"2025-03-01T09:58:12Z"},{"type":"Ready","status":"True","lastProbeTime":null,)"
      R"("lastTransitionTime":"2025-03-01T09:58:30Z"},{"type":"ContainersReady","status":"True","lastProbeTime":null,)"
      R"("lastTransitionTime":"2025-03-01T09:58:30Z"},{"type":"PodScheduled","status":"True","lastProbeTime":null,)"
      R"("lastTransitionTime":"2025-03-01T09:58:12Z"}],"hostIP":"10.0.1.11","podIP":"10.244.1.)" +
      std::to_string(i % 250) +
      R"(","podIPs":[{"ip":"10.244.1.17"}],"startTime":"2025-03-01T09:58:12Z",)"
      R"("containerStatuses":[{"name":"api","state":{"running":{"startedAt":"2025-03-01T09:58:20Z"}},)"
      R"("lastState":{"terminated":{"exitCode":137,"reason":"OOMKilled","startedAt":"2025-03-01T09:50:02Z",)"
      R"("finishedAt":"2025-03-01T09:58:19Z","containerID":"containerd://bb22"}},"ready":true,"restartCount":)" +
      std::to_string(i % 5) +
      R"(,"image":"registry.example.com/web/api:1.14.2","imageID":"registry.example.com/web/api@sha256:0a1b2c3d4e5f",)"
      R"("containerID":"containerd://aa11bb22cc33","started":true})";
  // Tests the same flag as the spec did, so each container listed there has its status here.
  if (two) {
    s +=
        R"(,{"name":"envoy","state":{"running":{"startedAt":"2025-03-01T09:58:21Z"}},"lastState":{},"ready":true,)"
        R"("restartCount":0,"image":"docker.io/envoyproxy/envoy:v1.29.1","imageID":"docker.io/envoyproxy/envoy@sha256:9f8e",)"
        R"("containerID":"containerd://dd44","started":true})";
  }
  // Closes the containerStatuses array, then the status object and the pod itself.
  s += R"(],"qosClass":"Burstable"}})";
  return s;
}

}  // namespace stelvarin::bench
