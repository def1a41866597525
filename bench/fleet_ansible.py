"""The e2r.fleet Ansible collection over SSH (tests/e2e/ansible_sites.py: a controller
namespace, sites whose sshd runs in their own tool host): one play that renames every module
of two sites against the same play at one site (--limit), as a ratio, beside e2r-fleet
apply of the same plan run directly at the site; and Ansible's own cost per task, from plays
of 1 and of 21 trivial tasks (ansible.builtin.command true) at both sites. Linux only.

    bench/run.py --cases fleet-ansible [--runs N]      (E2R_BENCH_ANSIBLE_MODULES: per site)
"""

import json
import os

import ansible_sites
import fleet_plant
from common import Figure, log
from fleet_common import figure_name, plant_addresses, run_fleet

COUNT = int(os.environ.get("E2R_BENCH_ANSIBLE_MODULES", "255"))
TRIVIAL_TASKS = 20

PLAN_PLAY = """
- name: Rename every module of the site
  hosts: e2r_sites
  gather_facts: false
  tasks:
    - name: plan
      e2r.fleet.plan:
        binary: "{{ e2r_binary }}"
        interfaces: "{{ e2r_interfaces }}"
        expect: "{{ e2r_expect }}"
        entries: "{{ plans[inventory_hostname] }}"
        journal_dir: "{{ e2r_journal_dir }}"
"""


def trivial_play(tasks):
    steps = "".join(f"    - name: step {n}\n      ansible.builtin.command: /bin/true\n"
                    for n in range(tasks))
    return (f"- name: {tasks} trivial tasks\n  hosts: e2r_sites\n  gather_facts: false\n"
            f"  tasks:\n{steps}")


def site_hosts(letter):
    modules = [fleet_plant.Module(ip, fleet_plant.plant_module(
        ip, f"{letter}-{i}", mac=f"00:08:dc:{0xa0 + ord(letter) - ord('a'):02x}:"
                                f"{i // 256:02x}:{i % 256:02x}"))
        for i, ip in enumerate(plant_addresses(COUNT))]
    return [fleet_plant.PlantHost("plant", tuple(f"{m.ip}/22" for m in modules), modules)]


def measure(bench, args, figures):
    reason = ansible_sites.ansible_unavailable()
    if reason:
        raise RuntimeError(reason)
    two_f = Figure(figure_name(f"ansible plan play, 2 sites x {COUNT} modules"), "s",
                   "(none)", None)
    one_f = Figure(figure_name(f"ansible plan play, 1 site x {COUNT} modules"), "s",
                   "(none)", None)
    ratio_f = Figure(figure_name("ansible: 2 sites / 1 site"), "ratio", "<= 1.3",
                     lambda v: v <= 1.3)
    direct_f = Figure(figure_name(f"e2r-fleet apply at the site, {COUNT} modules"), "s",
                      "(none)", None)
    overhead_f = Figure(figure_name("ansible's cost on the plan task (1-site play - apply)"),
                        "s", "(none)", None)
    task_f = Figure(figure_name("ansible's cost per trivial task, 2 sites"), "s", "(none)",
                    None)
    figures += [two_f, one_f, ratio_f, direct_f, overhead_f, task_f]
    with ansible_sites.Sites({"site-a": site_hosts("a"), "site-b": site_hosts("b")},
                             interfaces=[fleet_plant.PLANT_INTERFACE]) as sites:
        plays = sites.tmpdir / "plays"
        plays.mkdir()
        (plays / "plan.yml").write_text(PLAN_PLAY)
        (plays / "one.yml").write_text(trivial_play(1))
        (plays / "many.yml").write_text(trivial_play(1 + TRIVIAL_TASKS))
        # A first play opens the SSH connections (ControlPersist), as a long session has.
        sites.playbook(plays / "one.yml")
        site_a = sites.sites["site-a"]
        for run in range(args.runs):
            walls = {}
            for what, limit in (("two", ()), ("one", ("--limit", "site-a")), ("direct", None)):
                tag = f"r{run}{what}"
                plans = {name: [{"mac": m.mac, "name": f"{tag}-{i}"}
                                for i, m in enumerate(site.modules)]
                         for name, site in sites.sites.items()}
                if limit is None:
                    plan = site_a.folder / f"plan-{tag}.json"
                    plan.write_text(json.dumps(plans["site-a"]))
                    done = run_fleet(site_a.plant, "apply", plan, "--json", "--interface",
                                     fleet_plant.PLANT_INTERFACE, "--expect", COUNT,
                                     "--journal", site_a.folder / f"journal-{tag}.json",
                                     timeout=300)
                    changed = sum(r.get("result") == "changed" for r in json.loads(done.stdout))
                    walls[what] = done.wall
                else:
                    done = sites.playbook(plays / "plan.yml", *limit,
                                          extra_vars={"plans": plans})
                    results = done.task("plan")
                    changed = sum(sum(r.get("result") == "changed" for r in res["results"])
                                  for res in results.values())
                    walls[what] = done.seconds
                log(f"fleet-ansible run {run + 1} {what}: {walls[what]:.2f} s, "
                    f"{changed} modules changed, status {done.status}")
            two_f.values.append(walls["two"])
            one_f.values.append(walls["one"])
            ratio_f.values.append(walls["two"] / walls["one"])
            direct_f.values.append(walls["direct"])
            overhead_f.values.append(walls["one"] - walls["direct"])
            one = sites.playbook(plays / "one.yml").seconds
            many = sites.playbook(plays / "many.yml").seconds
            task_f.values.append((many - one) / TRIVIAL_TASKS)
            log(f"fleet-ansible run {run + 1}: 1 task {one:.2f} s, "
                f"{1 + TRIVIAL_TASKS} tasks {many:.2f} s")
    ratio_f.notes.append("both sites' e2r-fleet run side by side (forks); each site's apply "
                         "is its search (ends at --expect), fetches, journal, stores and "
                         "read-backs")
    overhead_f.notes.append("SSH, the module's transfer and Python start on the site host, "
                            "the result's way back, ansible-playbook's own start")
    task_f.notes.append(f"(play of {1 + TRIVIAL_TASKS} tasks - play of 1) / {TRIVIAL_TASKS}, "
                        "pipelining on, SSH connections kept open")
