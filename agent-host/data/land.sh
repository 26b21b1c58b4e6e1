#!/bin/sh
# Veltrane: land this task's branch on the branch the main checkout is on.
#
# The desktop app opens every task in its own git worktree and writes this script into the
# repository's shared git directory. Run it from the task's worktree, once the work is
# committed and verified:
#
#     sh "$(git rev-parse --git-common-dir)/veltrane/land.sh"
#
# Landing is a fast-forward of the main checkout, one task at a time (a lock in the git
# directory). The main checkout is where people work and is often dirty: its uncommitted edits
# are carried across the fast-forward when they merge cleanly with this change, staged edits
# stay staged, and a copy sits in the stash list until the landing has finished. Edits that
# would conflict are never touched: the script stops and says which files.
#
# Exit codes:
#   0  landed (or there was nothing to land)
#   2  the main checkout's branch moved: rebase onto it here, re-run the checks the change
#      needs, commit, and run this again
#   3  this worktree has uncommitted changes: commit them first
#   4  blocked by the main checkout: its uncommitted edits conflict with this change, or its
#      untracked files would be overwritten; a person decides
#   5  anything else (the message says what)

LC_ALL=C
export LC_ALL

say() {
    printf '%s\n' "$*"
}

here=$(git rev-parse --show-toplevel 2>/dev/null) || {
    say "Not inside a git worktree."
    exit 5
}
branch=$(git symbolic-ref --quiet --short HEAD) || {
    say "This worktree is on a detached HEAD: check out the task branch first."
    exit 5
}
common=$(git rev-parse --git-common-dir 2>/dev/null) && common=$(cd "$common" 2>/dev/null && pwd) || {
    say "Could not find the repository's git directory."
    exit 5
}
main=$(git worktree list --porcelain 2>/dev/null | sed -n '1s/^worktree //p')
if [ -z "$main" ] || [ "$main" = "$here" ]; then
    say "Run this from the task's worktree, not from the main checkout."
    exit 5
fi
base=$(git -C "$main" symbolic-ref --quiet --short HEAD) || {
    say "The main checkout ($main) is on a detached HEAD, so there is no branch to land on."
    exit 5
}

# One landing at a time per repository: the lock is a folder, made atomically.
mkdir -p "$common/veltrane" || {
    say "Could not create $common/veltrane."
    exit 5
}
lock="$common/veltrane/land.lock"

# True only when no process has this id: kill -0 fails with "No such process". A process of
# another account (not permitted to signal) is alive.
holder_is_dead() {
    case $1 in
        '' | *[!0-9]*) return 1 ;;
    esac
    answer=$(kill -0 "$1" 2>&1) && return 1
    case $answer in
        *"No such process"*) return 0 ;;
    esac
    return 1
}

# Takes over the lock of a dead holder. Several landings may see the same dead holder: the one
# that makes the takeover folder goes on, and only while the lock still names that holder, so
# no landing ever removes a lock that another one has just taken.
take_over_lock() {
    mkdir "$lock/takeover" 2>/dev/null || return 1
    again=$(cat "$lock/pid" 2>/dev/null)
    if [ "$again" != "$1" ] || ! holder_is_dead "$again"; then
        rmdir "$lock/takeover" 2>/dev/null
        return 1
    fi
    rm -rf "$lock.stale.$$"
    mv "$lock" "$lock.stale.$$" 2>/dev/null || return 1
    rm -rf "$lock.stale.$$"
    return 0
}

waited=0
until mkdir "$lock" 2>/dev/null; do
    holder=$(cat "$lock/pid" 2>/dev/null)
    if [ -n "$holder" ] && holder_is_dead "$holder" && take_over_lock "$holder"; then
        continue
    fi
    waited=$((waited + 1))
    if [ "$waited" -gt 600 ]; then
        say "Another landing has held $lock for 10 minutes. Remove it if no landing is running, then run this again."
        exit 5
    fi
    sleep 1
done
trap 'rm -rf "$lock"' EXIT
trap 'exit 5' INT TERM HUP
printf '%s\n' "$$" > "$lock/pid"

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    say "This worktree has uncommitted changes. Commit the files the task touched, then run this again:"
    git status --short --untracked-files=no
    exit 3
fi

untracked=$(git status --porcelain | sed -n 's/^?? //p')
if [ -n "$untracked" ]; then
    say "Not in the commit (untracked here, left behind):"
    say "$untracked"
fi

head_sha=$(git rev-parse HEAD) && base_sha=$(git -C "$main" rev-parse HEAD) || {
    say "Could not read the commits of $branch and $base."
    exit 5
}
if [ "$head_sha" = "$base_sha" ]; then
    say "Nothing to land: $branch has no commits beyond $base."
    exit 0
fi
if ! git merge-base --is-ancestor "$base_sha" "$head_sha"; then
    say "$base has moved since $branch was cut. Rebase here and land again:"
    say "    git rebase $base"
    say "Resolve any conflicts in this worktree (you know this change), re-run the checks it needs, commit, then run this again."
    exit 2
fi

record_landing() {
    leaf=$(printf '%s' "$branch" | tr '/' '-')
    mkdir -p "$common/veltrane/landed" "$common/veltrane/history" || {
        say "Landed, but could not record the landing in $common/veltrane."
        exit 5
    }
    printf '%s\n' "$head_sha" > "$common/veltrane/landed/$leaf"
    printf '%s %s\n' "$base_sha" "$head_sha" >> "$common/veltrane/history/$leaf"
    say "Landed $branch on $base in $main ($(git rev-parse --short "$head_sha"))."
    say "Leave this worktree and its branch in place: the app removes both once this turn ends."
    exit 0
}

if out=$(git -C "$main" merge --ff-only --quiet "$head_sha" 2>&1); then
    record_landing
fi

tab=$(printf '\t')
case $out in
    *"untracked working tree files would be overwritten"*)
        say "Blocked: untracked files in the main checkout ($main) would be overwritten by this change:"
        printf '%s\n' "$out" | while IFS= read -r line; do
            case $line in
                "$tab"*) say "${line#"$tab"}" ;;
            esac
        done
        say "They belong to whoever works there. Ask a person to move or commit them, then run this again."
        exit 4
        ;;
    *"local changes"*"would be overwritten"*) ;;
    *)
        say "The fast-forward of $main failed:"
        say "$out"
        exit 5
        ;;
esac

# The main checkout's edits touch files of this change: check that they merge with it first.
edits=$(git -C "$main" stash create) && [ -n "$edits" ] || {
    say "Could not snapshot the main checkout's uncommitted edits."
    exit 5
}
check=$(git -C "$main" merge-tree --write-tree --name-only "$head_sha" "$edits" 2>&1)
code=$?
if [ "$code" -eq 1 ]; then
    say "Blocked: this change conflicts with uncommitted edits in the main checkout ($main) in:"
    printf '%s\n' "$check" | {
        IFS= read -r line
        while IFS= read -r line && [ -n "$line" ]; do
            say "$line"
        done
    }
    say "Those edits belong to whoever works there and nothing was touched. Ask a person to commit or finish them, then run this again."
    exit 4
elif [ "$code" -ne 0 ]; then
    say "Could not check the main checkout's uncommitted edits against this change (git 2.38 or newer is needed):"
    say "$check"
    exit 5
fi

git -C "$main" stash store -m "veltrane land $branch: safety copy of the uncommitted edits" "$edits" || {
    say "Could not keep a safety copy of the main checkout's edits."
    exit 5
}

# The stash entry that holds the safety copy ("stash@{0}"), empty when it is gone.
safety_name() {
    git -C "$main" stash list --format='%gd %H' | while read -r name sha; do
        if [ "$sha" = "$edits" ]; then
            printf '%s' "$name"
            break
        fi
    done
}
# Where the safety copy is: its stash entry, else the commit itself.
safety() {
    name=$(safety_name)
    if [ -n "$name" ]; then printf '%s' "$name"; else printf '%s' "$edits"; fi
}
restore() {
    git -C "$main" stash apply --index --quiet "$edits" 2>/dev/null ||
        git -C "$main" stash apply --quiet "$edits" 2>/dev/null
}
drop_safety() {
    name=$(safety_name)
    if [ -n "$name" ]; then git -C "$main" stash drop --quiet "$name"; fi
}

# Edits saved after the snapshot would be lost by the reset: look again, and touch nothing when
# HEAD, the index or the work tree moved on.
snapshot_parts() {
    git -C "$main" rev-parse "$1^{tree}" "$1^1" "$1^2^{tree}" 2>/dev/null
}
now=$(git -C "$main" stash create 2>/dev/null)
if [ -z "$now" ] || [ "$(snapshot_parts "$now")" != "$(snapshot_parts "$edits")" ]; then
    drop_safety
    say "The main checkout ($main) changed during the landing, so nothing was touched. Run this again."
    exit 5
fi

git -C "$main" reset --hard --quiet || {
    say "Could not set the main checkout aside for the fast-forward; its edits are untouched and also saved as $(safety)."
    exit 5
}
if ! git -C "$main" merge --ff-only --quiet "$head_sha"; then
    if restore; then
        say "The fast-forward of $main failed after setting its edits aside; they are back in place (a copy stays in $(safety))."
    else
        say "The fast-forward of $main failed after setting its edits aside, and they did not come back cleanly: they are safe in $(safety)."
    fi
    exit 5
fi
if ! restore; then
    say "Landed, but the main checkout's uncommitted edits did not come back cleanly."
    say "They are safe in $(safety): tell the person who works in $main to run 'git stash pop' there."
    exit 5
fi
drop_safety
say "Carried the uncommitted edits in the main checkout across the fast-forward."
record_landing
